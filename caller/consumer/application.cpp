// The stand-in application of a consumer build, in <root>\App\ with the tool
// in <root>\App\tool\: the first time it runs it restarts itself, with all of
// its arguments, through relauncher_start.h; after that it only ends. It
// leaves "restarted" in the root when it asked for the restart, and "failed"
// when the start failed.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "relauncher_start.h"

namespace {

std::wstring Directory(const std::wstring& path) { return path.substr(0, path.find_last_of(L'\\') + 1); }

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void Touch(const std::wstring& path) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    std::wstring own(32768, L'\0');
    own.resize(GetModuleFileNameW(nullptr, own.data(), static_cast<DWORD>(own.size())));
    const std::wstring appDirectory = Directory(own);
    const std::wstring root = Directory(appDirectory.substr(0, appDirectory.size() - 1));
    if (Exists(root + L"restarted")) return 0;

    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr) return 1;
    const std::vector<std::wstring> arguments(argv + 1, argv + argc);
    LocalFree(argv);

    const relauncher::StartResult started =
        relauncher::StartRelauncher(appDirectory + L"tool\\Relauncher.exe", arguments);
    Touch(root + (started.started() ? L"restarted" : L"failed"));
    return 0;
}
