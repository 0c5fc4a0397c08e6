// A stand-in for the packaged application, installed as
// <root>\App\TestApplication.exe and started by the stand-in launcher.
//
//   TestApplication.exe --restarts N argument...
//
// Writes an application record in the package root (start_record.h). While
// the root holds no more than N of them, it restarts itself as the guide shows:
// it asks for a restart through the guide's own RequestRestart, which starts
// <root>\App\tool\Relauncher.exe with all of its own arguments through
// relauncher_start.h, and then ends. What it would tell its user it leaves as
// a note in the root ("notice").
#include <windows.h>
#include <shellapi.h>

#include <cwchar>
#include <string>
#include <vector>

#include "testing/start_record.h"

namespace {
std::wstring packageRoot;
}

// The application's way of telling its user, which the guide's example calls.
void TellUser(const std::wstring& message) { WriteNote(packageRoot, L"notice", message); }

// The guide's C++ example, taken from docs/guide.md when the build is set up.
#include "guide_start_relauncher.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    LARGE_INTEGER start;
    QueryPerformanceCounter(&start);

    // The application lives in <root>\App, the tool in <root>\App\tool.
    const std::wstring appDirectory = DirectoryOf(OwnModulePath());
    packageRoot = DirectoryOf(appDirectory.substr(0, appDirectory.size() - 1));
    WriteStartRecord(packageRoot, L"application", start.QuadPart);

    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr) return 0;
    const std::vector<std::wstring> arguments(argv + 1, argv + argc);
    LocalFree(argv);

    const int restarts = arguments.size() >= 2 && arguments[0] == L"--restarts"
                             ? static_cast<int>(std::wcstol(arguments[1].c_str(), nullptr, 10))
                             : 0;
    if (CountStartRecords(packageRoot, L"application") <= restarts) {
        // Whether it should end now or stay open, it ends: the test reads
        // what it told its user.
        static_cast<void>(RequestRestart(appDirectory, arguments));
    }
    return 0;
}
