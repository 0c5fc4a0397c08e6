// A stand-in for an application inside a job, for the tests of what the
// platform does with a start from there:
//
//   job_starter.exe FLAGS PROGRAM
//
// starts "PROGRAM --hold" with those CreateProcessW creation flags (decimal),
// and ends at once. Exit code: 0 when it started, else the system's error.
#include <windows.h>

#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return ERROR_BAD_ARGUMENTS;
    const DWORD flags = static_cast<DWORD>(std::wcstoul(argv[1], nullptr, 10));
    const std::wstring program = argv[2];
    std::wstring line = L"\"" + program + L"\" --hold";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                        &startup, &info)) {
        return static_cast<int>(GetLastError());
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return 0;
}
