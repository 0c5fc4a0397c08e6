#include "testing/fake_platform.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>

namespace fake {
namespace {

Script script;
Record record;

// The module, procedures and handles are only compared and passed back, never used.
int kernel32Module;
void CreateMarker() {}
void FirstMarker() {}
void NextMarker() {}
void SearchMarker() {}
int loadedModule;

struct Walk {
    platform::Handle snapshot = nullptr;
    std::vector<Process> processes;
    std::size_t next = 0;
};
std::vector<Walk> walks;

// Process handles not yet closed, with the id each was opened for.
std::map<platform::Handle, std::uint32_t> openProcesses;
std::size_t processesOpened = 0;

// Sleep and WaitForAll: ends a run that would otherwise wait for ever.
void Pause() {
    if (script.pausesBeforeStop && (*script.pausesBeforeStop)-- == 0) throw StopWaiting{};
}

bool Fetch(Walk& walk, platform::ProcessEntry& entry) {
    if (walk.next >= walk.processes.size()) return false;
    const Process& process = walk.processes[walk.next++];
    entry = {};
    entry.processId = process.id;
    std::copy_n(process.exeFile.begin(), std::min(process.exeFile.size(), platform::kMaxPath),
                entry.exeFile);
    ++record.entriesFetched;
    return true;
}

Walk* FindWalk(platform::Handle snapshot) {
    for (Walk& walk : walks) {
        if (walk.snapshot == snapshot) return &walk;
    }
    return nullptr;
}

std::string Name(const char16_t* text) {
    std::string name;
    for (; *text; ++text) name.push_back(static_cast<char>(*text));
    return name;
}

std::string Hex(std::uint32_t value) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "0x%x", static_cast<unsigned>(value));
    return digits;
}

}  // namespace

void Reset(Script newScript) {
    script = std::move(newScript);
    record = {};
    walks.clear();
    openProcesses.clear();
    processesOpened = 0;
}

Script& CurrentScript() { return script; }
const Record& CurrentRecord() { return record; }

std::vector<std::string> CallsNamed(const std::set<std::string>& names) {
    std::vector<std::string> calls;
    for (const std::string& call : record.calls) {
        if (names.count(call.substr(0, call.find('(')))) calls.push_back(call);
    }
    return calls;
}

}  // namespace fake

namespace platform {

using fake::record;
using fake::script;

void ReleaseModule(Module module) {
    record.calls.push_back("ReleaseModule");
    if (module == &fake::loadedModule) ++record.modulesFreed;
}

void CloseHandle(Handle handle) {
    record.calls.push_back("CloseHandle");
    record.closedHandles.push_back(handle);
    fake::openProcesses.erase(handle);
}

Module LoadedModule(const char16_t* name) {
    record.calls.push_back("LoadedModule(" + fake::Name(name) + ")");
    if (script.kernel32MissingCalls > 0) {
        --script.kernel32MissingCalls;
        return nullptr;
    }
    return fake::Name(name) == "kernel32.dll" ? &fake::kernel32Module : nullptr;
}

Procedure FindProcedure(Module module, const char* name) {
    record.calls.push_back(std::string("FindProcedure(") + name + ")");
    if (module != &fake::kernel32Module ||
        script.missingProcedures.count(name)) {
        return nullptr;
    }
    const std::string wanted = name;
    if (wanted == "CreateToolhelp32Snapshot") return &fake::CreateMarker;
    if (wanted == "Process32FirstW") return &fake::FirstMarker;
    if (wanted == "Process32NextW") return &fake::NextMarker;
    if (wanted == "SetDefaultDllDirectories") return &fake::SearchMarker;
    return nullptr;
}

bool SetDefaultDllSearch(Procedure setDefaultDllDirectories, std::uint32_t directories) {
    record.calls.push_back("SetDefaultDllSearch(" + fake::Hex(directories) + ")");
    return setDefaultDllDirectories == &fake::SearchMarker && !script.dllSearchRefused;
}

Text SystemFolder() {
    record.calls.push_back("SystemFolder");
    return script.systemFolder;
}

UniqueModule LoadModuleAt(const Text& fullPath) {
    record.calls.push_back("LoadModuleAt");
    record.modulesLoaded.push_back(fullPath);
    return UniqueModule(script.modulesMissing ? nullptr : &fake::loadedModule);
}

UniqueHandle CreateProcessSnapshot(Procedure createToolhelp32Snapshot) {
    record.calls.push_back("CreateProcessSnapshot");
    if (createToolhelp32Snapshot != &fake::CreateMarker || script.snapshotFails) return {};
    const std::size_t index = std::min(record.openSnapshots.size(), script.snapshots.size() - 1);
    const auto handle = reinterpret_cast<Handle>(std::uintptr_t{0x1000} + record.openSnapshots.size());
    record.openSnapshots.push_back(handle);
    record.processHandlesOpenAtSnapshot.push_back(fake::openProcesses.size());
    fake::walks.push_back({handle, script.snapshots[index], 0});
    return UniqueHandle(handle);
}

bool FirstProcess(Procedure process32FirstW, Handle snapshot, ProcessEntry& entry) {
    record.calls.push_back("FirstProcess");
    fake::Walk* walk = fake::FindWalk(snapshot);
    if (process32FirstW != &fake::FirstMarker || walk == nullptr) return false;
    walk->next = 0;
    return fake::Fetch(*walk, entry);
}

bool NextProcess(Procedure process32NextW, Handle snapshot, ProcessEntry& entry) {
    record.calls.push_back("NextProcess");
    fake::Walk* walk = fake::FindWalk(snapshot);
    if (process32NextW != &fake::NextMarker || walk == nullptr) return false;
    return fake::Fetch(*walk, entry);
}

std::uint32_t CurrentProcessId() { return script.ownProcessId; }

UniqueHandle OpenProcessToWait(std::uint32_t processId) {
    record.calls.push_back("OpenProcessToWait(" + std::to_string(processId) + ")");
    if (script.unopenable.count(processId)) return {};
    const auto handle = reinterpret_cast<Handle>(std::uintptr_t{0x100000} + ++fake::processesOpened);
    fake::openProcesses[handle] = processId;
    return UniqueHandle(handle);
}

WaitOutcome WaitForAll(const std::vector<Handle>& handles, std::uint32_t milliseconds) {
    std::string ids;
    for (const Handle handle : handles) {
        const auto open = fake::openProcesses.find(handle);
        if (open == fake::openProcesses.end()) {
            ++record.waitsOnClosedHandles;
            ids += "?,";
        } else {
            ids += std::to_string(open->second) + ",";
        }
    }
    if (!ids.empty()) ids.pop_back();
    record.calls.push_back("WaitForAll(" + ids + ";" + std::to_string(milliseconds) + ")");
    fake::Pause();
    std::vector<WaitOutcome>& outcomes = script.waitOutcomes;
    const WaitOutcome outcome = outcomes.front();
    if (outcomes.size() > 1) outcomes.erase(outcomes.begin());
    return outcome;
}

Text CommandLine() {
    record.calls.push_back("CommandLine");
    return script.commandLine;
}

Text ModuleFileName(std::uint32_t capacity) {
    record.calls.push_back("ModuleFileName(" + std::to_string(capacity) + ")");
    record.pathCapacities.push_back(capacity);
    if (script.ownPathUnreadable) return {};
    // As the platform does: a path that does not fit comes back cut to the buffer.
    return script.ownPath.substr(0, capacity);
}

void Sleep(std::uint32_t milliseconds) {
    record.calls.push_back("Sleep(" + std::to_string(milliseconds) + ")");
    fake::Pause();
}

void AllowAnyProcessToSetForeground() { record.calls.push_back("AllowAnyProcessToSetForeground"); }

ComApartment EnterComApartment(std::uint32_t flags) {
    record.calls.push_back("EnterComApartment(" + fake::Hex(flags) + ")");
    return ComApartment(!script.comRefused);
}

void LeaveComApartment() { record.calls.push_back("LeaveComApartment"); }

void SendShellRequest(const Text& verb, const Text& file, const Text* parameters,
                      const Text& directory, int showCommand, std::uint32_t mask) {
    record.calls.push_back("SendShellRequest(" + fake::Hex(mask) + ")");
    record.shellRequests.push_back(
        {verb, file, parameters ? std::optional<Text>(*parameters) : std::nullopt, directory,
         showCommand, mask});
}

void ExitProcess(std::uint32_t exitCode) {
    record.calls.push_back("ExitProcess(" + std::to_string(exitCode) + ")");
    throw fake::ProcessExit{exitCode};
}

}  // namespace platform
