#pragma once
// The thin layer over the Windows calls the tool makes: one function per call,
// in portable types, converting text at this edge. The logic above it builds
// on Linux too, where the tests link a fake of this layer in its place.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/com_apartment.h"
#include "platform/unique_handle.h"
#include "platform/unique_module.h"
#include "text/text.h"

namespace platform {

using Procedure = void (*)();   // FARPROC; null when not found

// A procedure found by name is called through its real type only.
template <typename Function>
Function As(Procedure procedure) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(procedure));
}

constexpr std::size_t kMaxPath = 260;

// What the tool reads of a PROCESSENTRY32W.
struct ProcessEntry {
    std::uint32_t processId;
    char16_t exeFile[kMaxPath];   // ended by U+0000, or by the array's end when full
};

// GetModuleHandleW: a module already loaded into this process, or null.
Module LoadedModule(const char16_t* name);

// GetProcAddress: the module's function of that name, or null.
Procedure FindProcedure(Module module, const char* name);

// LOAD_LIBRARY_SEARCH_SYSTEM32: the system folder, and nothing else.
inline constexpr std::uint32_t kSearchSystemFolder = 0x00000800;

// SetDefaultDllDirectories(directories), through a function bound with
// FindProcedure: from then on every DLL this process loads by name is looked
// for there only. Answers whether the call succeeded.
bool SetDefaultDllSearch(Procedure setDefaultDllDirectories, std::uint32_t directories);

// GetSystemDirectoryW: the system folder, without a trailing backslash but at
// a drive root; empty when it cannot be read.
Text SystemFolder();

// LoadLibraryExW(path, null, LOAD_WITH_ALTERED_SEARCH_PATH): the module at
// that full path, whose own DLLs are looked for in its folder first; empty
// when it cannot be loaded.
UniqueModule LoadModuleAt(const Text& fullPath);

// The toolhelp calls, through functions bound with FindProcedure.
// CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0): all processes of every user
// and session; an empty handle when the snapshot cannot be taken.
UniqueHandle CreateProcessSnapshot(Procedure createToolhelp32Snapshot);
// Process32FirstW / Process32NextW: fill `entry` and answer true, or false at
// the end of the snapshot or on any failure.
bool FirstProcess(Procedure process32FirstW, Handle snapshot, ProcessEntry& entry);
bool NextProcess(Procedure process32NextW, Handle snapshot, ProcessEntry& entry);

// GetCurrentProcessId.
std::uint32_t CurrentProcessId();

// OpenProcess(SYNCHRONIZE, no inheritance, id): a handle that can be waited
// on until the process ends; empty when it cannot be had (the process is gone,
// or is not ours to watch).
UniqueHandle OpenProcessToWait(std::uint32_t processId);

// MAXIMUM_WAIT_OBJECTS: the most handles one wait can hold.
constexpr std::size_t kMaxWaitHandles = 64;

enum class WaitOutcome { AllEnded, TimedOut, Failed };

// WaitForMultipleObjects(handles, wait for all, milliseconds): AllEnded when
// every one was signalled within the time, TimedOut when the time ran out
// first, Failed otherwise (including more handles than one wait can hold).
WaitOutcome WaitForAll(const std::vector<Handle>& handles, std::uint32_t milliseconds);

// GetCommandLineW: the raw command line, up to its U+0000.
Text CommandLine();

// GetModuleFileNameW(null, buffer of `capacity` units): the units it wrote.
// Empty when the call fails; `capacity` units long when the path was cut short.
Text ModuleFileName(std::uint32_t capacity);

// Sleep.
void Sleep(std::uint32_t milliseconds);

// AllowSetForegroundWindow(ASFW_ANY): lets whatever process comes next take
// the foreground, if this process may give that right at all (Windows
// refuses when it is not the foreground's, and says nothing of it here).
void AllowAnyProcessToSetForeground();

// COINIT_APARTMENTTHREADED and COINIT_DISABLE_OLE1DDE.
inline constexpr std::uint32_t kApartmentThreaded = 0x2;
inline constexpr std::uint32_t kDisableOle1Dde = 0x4;

// CoInitializeEx(null, flags) on this thread: the entry, left when its owner
// goes; an empty owner when the call failed.
ComApartment EnterComApartment(std::uint32_t flags);

// SEE_MASK_NOASYNC and SEE_MASK_FLAG_NO_UI.
inline constexpr std::uint32_t kShellNoAsync = 0x00000100;
inline constexpr std::uint32_t kShellNoUi = 0x00000400;

// ShellExecuteExW with these SEE_MASK_* flags and no owner window.
// `parameters` may be null (none at all). Does not wait for what it started;
// the outcome is not reported.
void SendShellRequest(const Text& verb, const Text& file, const Text* parameters,
                      const Text& directory, int showCommand, std::uint32_t mask);

// ExitProcess.
[[noreturn]] void ExitProcess(std::uint32_t exitCode);

}  // namespace platform
