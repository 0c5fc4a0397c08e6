// A stand-in for the package launcher, installed as Tarnquill.exe by the tests,
// the demonstration and the benchmark.
//
//   Tarnquill.exe --hold     stays running (an old launcher) until it is ended,
//                            or for two minutes at most;
//   Tarnquill.exe anything   writes a launch record beside itself and ends.
//
// A launch record, launch-<process id>.record, is UTF-16 text of fields ended
// by U+0000: the performance counter at start, the module path, the working
// directory, the raw command line, then each argument as CommandLineToArgvW
// splits the line (the program's name first). It is written under another name
// and then renamed, so a reader never sees half of one.
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

constexpr DWORD kLongestHoldMs = 120000;

std::wstring ModulePath() {
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

std::wstring CurrentDirectory() {
    std::wstring directory(32768, L'\0');
    directory.resize(GetCurrentDirectoryW(static_cast<DWORD>(directory.size()), directory.data()));
    return directory;
}

void AddField(std::wstring& record, const std::wstring& field) {
    record += field;
    record += L'\0';
}

void WriteLaunchRecord(LONGLONG startTicks) {
    const std::wstring modulePath = ModulePath();
    const std::wstring commandLine = GetCommandLineW();

    std::wstring record;
    AddField(record, std::to_wstring(startTicks));
    AddField(record, modulePath);
    AddField(record, CurrentDirectory());
    AddField(record, commandLine);
    int count = 0;
    if (LPWSTR* argv = CommandLineToArgvW(commandLine.c_str(), &count)) {
        for (int i = 0; i < count; ++i) AddField(record, argv[i]);
        LocalFree(argv);
    }

    const std::wstring directory = modulePath.substr(0, modulePath.find_last_of(L'\\') + 1);
    const std::wstring name = directory + L"launch-" + std::to_wstring(GetCurrentProcessId());
    const std::wstring partial = name + L".partial";
    const HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, record.data(), static_cast<DWORD>(record.size() * sizeof(wchar_t)), &written,
              nullptr);
    CloseHandle(file);
    MoveFileExW(partial.c_str(), (name + L".record").c_str(), MOVEFILE_REPLACE_EXISTING);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    LARGE_INTEGER start;
    QueryPerformanceCounter(&start);

    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    const bool hold = argv && count == 2 && std::wstring(argv[1]) == L"--hold";
    LocalFree(argv);

    if (hold) {
        Sleep(kLongestHoldMs);
    } else {
        WriteLaunchRecord(start.QuadPart);
    }
    return 0;
}
