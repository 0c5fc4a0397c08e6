// Prints how the C runtimes split this process's command line, so that the
// tests can read a line back as a launcher built on either would:
//   msvcrt.dll's __wgetmainargs, and ucrtbase.dll's wide argv (loaded after
//   the start, it reads the command line when it loads).
// Each list is its count, then its arguments (the program's name first),
// every field ended by U+0000, written as raw UTF-16 so that lone surrogates
// come through as they are.
#include <windows.h>

#include <string>

namespace {

using GetMainArgs = int(__cdecl*)(int*, wchar_t***, wchar_t***, int, int*);
using ConfigureWideArgv = int(__cdecl*)(int);
using WideArgv = wchar_t***(__cdecl*)();
using ArgumentCount = int*(__cdecl*)();

// A module's function of that name as the type it has, or null. Through
// void*, as GetProcAddress's FARPROC is no type of any function here.
template <typename Function>
Function Bound(HMODULE module, const char* name) {
    return module ? reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}

// The count, then the arguments; a runtime that could not be had gives -1.
void AddList(std::wstring& out, int count, wchar_t** arguments) {
    out += std::to_wstring(arguments ? count : -1);
    out += L'\0';
    for (int i = 0; arguments && i < count; ++i) {
        out += arguments[i];
        out += L'\0';
    }
}

void AddMsvcrtList(std::wstring& out) {
    const HMODULE msvcrt = GetModuleHandleW(L"msvcrt.dll");
    const auto getMainArgs = Bound<GetMainArgs>(msvcrt, "__wgetmainargs");
    int count = 0;
    wchar_t** arguments = nullptr;
    wchar_t** environment = nullptr;
    int newMode = 0;
    if (getMainArgs && getMainArgs(&count, &arguments, &environment, 0, &newMode) != 0) arguments = nullptr;
    AddList(out, count, arguments);
}

void AddUcrtList(std::wstring& out) {
    const HMODULE ucrt = LoadLibraryW(L"ucrtbase.dll");
    const auto configure = Bound<ConfigureWideArgv>(ucrt, "_configure_wide_argv");
    const auto argv = Bound<WideArgv>(ucrt, "__p___wargv");
    const auto argc = Bound<ArgumentCount>(ucrt, "__p___argc");
    // 1: _crt_argv_unexpanded_arguments, no wildcards.
    if (configure && argv && argc && configure(1) == 0) {
        AddList(out, *argc(), *argv());
    } else {
        AddList(out, 0, nullptr);
    }
}

}  // namespace

int wmain() {
    std::wstring out;
    AddMsvcrtList(out);
    AddUcrtList(out);
    DWORD written = 0;
    const BOOL ok = WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(),
                              static_cast<DWORD>(out.size() * sizeof(wchar_t)), &written, nullptr);
    return ok && written == out.size() * sizeof(wchar_t) ? 0 : 1;
}
