// A stand-in for a DLL planted beside a program, built as planted_version.dll
// and copied where a test plants it, under the name it stands in for
// (version.dll, uxtheme.dll). It exports the three functions
// RelauncherCheck.exe reads version resources with, each failing as a real
// one does for a file without a version resource, so that a program that
// imports them from it still starts, and gets nothing from it.
//
// Where RELAUNCHER_PLANT_MARKS names a file, it appends to it, in UTF-16, a
// line for each time it is loaded and each call of its functions, with its
// own file name and the program's path:
//   load static <name> <program>      loaded as the process started (an import)
//   load dynamic <name> <program>     loaded later, by name or by path
//   call <function> <name> <program>
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

namespace {

HMODULE self = nullptr;

std::wstring ModulePath(HMODULE module) {
    wchar_t path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    return std::wstring(path, length < MAX_PATH ? length : 0);
}

std::wstring OwnName() {
    const std::wstring path = ModulePath(self);
    return path.substr(path.find_last_of(L'\\') + 1);
}

// Kernel32's calls only: this runs under the loader lock too.
void Mark(const std::wstring& what) {
    wchar_t marks[MAX_PATH] = {};
    const DWORD length = GetEnvironmentVariableW(L"RELAUNCHER_PLANT_MARKS", marks, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return;
    const HANDLE file = CreateFileW(marks, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    const std::wstring line = what + L" " + OwnName() + L" " + ModulePath(nullptr) + L"\n";
    DWORD written = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size() * sizeof(wchar_t)), &written, nullptr);
    CloseHandle(file);
}

}  // namespace

extern "C" __declspec(dllexport) DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR, LPDWORD handle) {
    Mark(L"call GetFileVersionInfoSizeW");
    if (handle) *handle = 0;
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return 0;
}

extern "C" __declspec(dllexport) BOOL WINAPI GetFileVersionInfoW(LPCWSTR, DWORD, DWORD, LPVOID) {
    Mark(L"call GetFileVersionInfoW");
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
}

extern "C" __declspec(dllexport) BOOL WINAPI VerQueryValueW(LPCVOID, LPCWSTR, LPVOID*, PUINT) {
    Mark(L"call VerQueryValueW");
    return FALSE;
}

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    // The loader passes a pointer at a load that the process's start makes,
    // and none at a LoadLibrary.
    if (reason == DLL_PROCESS_ATTACH) {
        self = module;
        Mark(reserved ? L"load static" : L"load dynamic");
    }
    return TRUE;
}
