// The platform layer on Windows: each function is one call, with text
// converted between Text and the platform's wide strings here. The launch
// request and its COM apartment: shell_request.cpp; modules loaded by path:
// modules.cpp.
#include "platform/platform.h"
#include "platform/wide_text.h"

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cwchar>
#include <string>
#include <type_traits>

// WaitForAll hands its vector's data to WaitForMultipleObjects without a cast, which compiles only
// while Handle is HANDLE itself. The two numbers below are written out in platform.h and held to
// the Windows headers here.
static_assert(std::is_same_v<platform::Handle, HANDLE>, "handles pass through unchanged");
static_assert(platform::kMaxWaitHandles == MAXIMUM_WAIT_OBJECTS, "one wait's limit");
static_assert(platform::kSearchSystemFolder == LOAD_LIBRARY_SEARCH_SYSTEM32, "the system folder alone");

namespace platform {
namespace {

using CreateToolhelp32SnapshotFn = HANDLE(WINAPI*)(DWORD flags, DWORD processId);
using Process32Fn = BOOL(WINAPI*)(HANDLE snapshot, PROCESSENTRY32W* entry);
using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD directoryFlags);

// The shared step of FirstProcess and NextProcess: both procedures have one signature, so `fetch`
// alone decides whether the walk starts or goes on. On false, `entry` keeps what it held before.
bool FetchProcess(Procedure fetch, Handle snapshot, ProcessEntry& entry) {
    PROCESSENTRY32W record{};
    // The toolhelp calls fail unless the size is set beforehand.
    record.dwSize = sizeof record;
    if (!As<Process32Fn>(fetch)(static_cast<HANDLE>(snapshot), &record)) return false;
    entry.processId = record.th32ProcessID;
    // Both arrays are 260 units long (MAX_PATH and kMaxPath), so the whole array is copied,
    // terminator and all; a smaller kMaxPath would be overrun.
    std::copy(std::begin(record.szExeFile), std::end(record.szExeFile), std::begin(entry.exeFile));
    return true;
}

}  // namespace

// The leading :: matters: without it the name finds this function again, and the call never ends.
// The same holds for Sleep and ExitProcess below.
void CloseHandle(Handle handle) { ::CloseHandle(static_cast<HANDLE>(handle)); }

// GetModuleHandleW adds no reference, so the result must not go into a UniqueModule, which would
// free a reference nobody took.
Module LoadedModule(const char16_t* name) {
    return ::GetModuleHandleW(reinterpret_cast<const wchar_t*>(name));
}

Procedure FindProcedure(Module module, const char* name) {
    return reinterpret_cast<Procedure>(
        reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(module), name)));
}

bool SetDefaultDllSearch(Procedure setDefaultDllDirectories, std::uint32_t directories) {
    return As<SetDefaultDllDirectoriesFn>(setDefaultDllDirectories)(directories) != FALSE;
}

UniqueHandle CreateProcessSnapshot(Procedure createToolhelp32Snapshot) {
    const HANDLE snapshot =
        As<CreateToolhelp32SnapshotFn>(createToolhelp32Snapshot)(TH32CS_SNAPPROCESS, 0);
    // The call reports failure as INVALID_HANDLE_VALUE, which is also the
    // pseudo-handle of the current process: never let it reach an owner.
    return UniqueHandle(snapshot == INVALID_HANDLE_VALUE ? nullptr : snapshot);
}

bool FirstProcess(Procedure process32FirstW, Handle snapshot, ProcessEntry& entry) {
    return FetchProcess(process32FirstW, snapshot, entry);
}

bool NextProcess(Procedure process32NextW, Handle snapshot, ProcessEntry& entry) {
    return FetchProcess(process32NextW, snapshot, entry);
}

std::uint32_t CurrentProcessId() { return ::GetCurrentProcessId(); }

UniqueHandle OpenProcessToWait(std::uint32_t processId) {
    // OpenProcess reports failure as null, not as INVALID_HANDLE_VALUE, so its answer can go
    // straight to the owner.
    return UniqueHandle(::OpenProcess(SYNCHRONIZE, FALSE, processId));
}

WaitOutcome WaitForAll(const std::vector<Handle>& handles, std::uint32_t milliseconds) {
    if (handles.empty() || handles.size() > kMaxWaitHandles) return WaitOutcome::Failed;
    const auto count = static_cast<DWORD>(handles.size());
    const DWORD result = ::WaitForMultipleObjects(
        count, handles.data(), TRUE, milliseconds);
    // Success is any value from WAIT_OBJECT_0 up to the count: 0 or 1 for two handles. WAIT_FAILED
    // and the abandoned-mutex values lie above that range and end as Failed.
    if (result < WAIT_OBJECT_0 + count) return WaitOutcome::AllEnded;
    if (result == WAIT_TIMEOUT) return WaitOutcome::TimedOut;
    return WaitOutcome::Failed;
}

Text CommandLine() {
    const wchar_t* line = ::GetCommandLineW();
    return line ? FromWide(line, std::wcslen(line)) : Text();
}

Text ModuleFileName(std::uint32_t capacity) {
    std::wstring buffer(capacity, L'\0');
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), capacity);
    // Windows answers `capacity` when it had to cut the path, and 0 on failure. The terminator
    // needs a unit too: a path of 20 units is cut at capacity 20 and whole at 21, so only a result
    // shorter than `capacity` is known to be complete.
    return FromWide(buffer.data(), std::min<DWORD>(length, capacity));
}

void Sleep(std::uint32_t milliseconds) { ::Sleep(milliseconds); }

void ExitProcess(std::uint32_t exitCode) { ::ExitProcess(exitCode); }

}  // namespace platform
