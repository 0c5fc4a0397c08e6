// A stand-in for the package launcher, installed as Tarnquill.exe by the tests,
// the demonstration and the benchmark.
//
//   Tarnquill.exe --hold     stays running (an old launcher) until it is ended,
//                            or for two minutes at most;
//   Tarnquill.exe anything   writes a launch record beside itself
//                            (start_record.h); then, where the stand-in
//                            application is installed as App\TestApplication.exe
//                            beside it, starts it with the same arguments and
//                            ends when it ends, as a real launcher would; else
//                            ends at once.
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>

#include "platform/wide_text.h"
#include "testing/start_record.h"
#include "text/text.h"

namespace {

constexpr DWORD kLongestRunMs = 120000;

std::wstring Quoted(const std::wstring& argument) {
    return platform::Wide(QuoteArgument(platform::FromWide(argument.data(), argument.size())));
}

// The job the application runs in: none when the root holds no job-limits.txt.
HANDLE CreateApplicationJob(const std::wstring& directory) {
    const HANDLE file = CreateFileW((directory + L"job-limits.txt").c_str(), GENERIC_READ,
                                    FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    char digits[16] = {};
    DWORD read = 0;
    ReadFile(file, digits, sizeof digits - 1, &read, nullptr);
    CloseHandle(file);

    const HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = static_cast<DWORD>(std::strtoul(digits, nullptr, 10));
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    return job;
}

void RunApplication(const std::wstring& application, const std::wstring& directory, int argc,
                    LPWSTR* argv) {
    std::wstring commandLine = Quoted(application);
    for (int i = 1; i < argc; ++i) commandLine += L" " + Quoted(argv[i]);
    const HANDLE job = CreateApplicationJob(directory);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // As a launcher should: the right to come to the front, which the tool
    // passed on to this launcher, goes on to the application.
    AllowSetForegroundWindow(ASFW_ANY);
    // Suspended until it is in its job, so that nothing it starts escapes it.
    if (CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                       CREATE_SUSPENDED, nullptr, nullptr, &startup, &process)) {
        if (job) AssignProcessToJobObject(job, process.hProcess);
        ResumeThread(process.hThread);
        CloseHandle(process.hThread);
        WaitForSingleObject(process.hProcess, kLongestRunMs);
        CloseHandle(process.hProcess);
    }
    if (job) CloseHandle(job);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    LARGE_INTEGER start;
    QueryPerformanceCounter(&start);

    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv && argc == 2 && std::wstring(argv[1]) == L"--hold") {
        Sleep(kLongestRunMs);
    } else {
        const std::wstring directory = DirectoryOf(OwnModulePath());
        WriteStartRecord(directory, L"launch", start.QuadPart);
        const std::wstring application = directory + L"App\\TestApplication.exe";
        if (argv && GetFileAttributesW(application.c_str()) != INVALID_FILE_ATTRIBUTES) {
            RunApplication(application, directory, argc, argv);
        }
    }
    LocalFree(argv);
    return 0;
}
