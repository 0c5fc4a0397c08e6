#include "testing/fake_platform.h"

#include <algorithm>
#include <cstdint>

namespace fake {
namespace {

Script script;
Record record;

// The module, procedures and handles are only compared and passed back, never used.
int kernel32Module;
void CreateMarker() {}
void FirstMarker() {}
void NextMarker() {}

struct Walk {
    platform::Handle snapshot = nullptr;
    std::vector<Process> processes;
    std::size_t next = 0;
};
std::vector<Walk> walks;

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

}  // namespace

void Reset(Script newScript) {
    script = std::move(newScript);
    record = {};
    walks.clear();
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

void CloseHandle(Handle handle) {
    record.calls.push_back("CloseHandle");
    record.closedHandles.push_back(handle);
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
    return nullptr;
}

UniqueHandle CreateProcessSnapshot(Procedure createToolhelp32Snapshot) {
    record.calls.push_back("CreateProcessSnapshot");
    if (createToolhelp32Snapshot != &fake::CreateMarker || script.snapshotFails) return {};
    const std::size_t index = std::min(record.openSnapshots.size(), script.snapshots.size() - 1);
    const auto handle = reinterpret_cast<Handle>(std::uintptr_t{0x1000} + record.openSnapshots.size());
    record.openSnapshots.push_back(handle);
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
    if (script.sleepsBeforeStop && (*script.sleepsBeforeStop)-- == 0) throw fake::StopWaiting{};
}

void SendShellRequest(const Text& verb, const Text& file, const Text* parameters,
                      const Text& directory, int showCommand) {
    record.calls.push_back("SendShellRequest");
    record.shellRequests.push_back(
        {verb, file, parameters ? std::optional<Text>(*parameters) : std::nullopt, directory,
         showCommand});
}

void ExitProcess(std::uint32_t exitCode) {
    record.calls.push_back("ExitProcess(" + std::to_string(exitCode) + ")");
    throw fake::ProcessExit{exitCode};
}

}  // namespace platform
