#pragma once
// A scripted stand-in for the platform layer, linked into the host tests in
// place of the Windows one. It answers from a script the test sets up and
// records every call, in order, so tests can check the order and logic of a run.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "text/text.h"

namespace fake {

struct Process {
    std::uint32_t id;
    Text exeFile;   // up to 260 units; exactly 260 leaves no U+0000 in the record
};

struct ShellRequest {
    Text verb;
    Text file;
    std::optional<Text> parameters;   // none: a null pointer was passed
    Text directory;
    int showCommand;
    std::uint32_t mask;   // SEE_MASK_* flags
};

// Thrown by ExitProcess so that a test can see the end of a run.
struct ProcessExit {
    std::uint32_t exitCode;
};

// Thrown by a pause (Sleep or WaitForAll) once `pausesBeforeStop` pauses have
// passed, to end a wait that would otherwise go on for ever.
struct StopWaiting {};

struct Script {
    int kernel32MissingCalls = 0;            // LoadedModule answers null this many times first
    std::set<std::string> missingProcedures;
    bool dllSearchRefused = false;           // SetDefaultDllSearch fails
    bool comRefused = false;                 // EnterComApartment fails (RPC_E_CHANGED_MODE, say)
    Text systemFolder = u"C:\\Windows\\system32";   // empty: it cannot be read
    bool modulesMissing = false;             // LoadModuleAt loads nothing
    // One process list per snapshot taken; the last one serves every later snapshot.
    std::vector<std::vector<Process>> snapshots = {{}};
    bool snapshotFails = false;
    std::uint32_t ownProcessId = 77;
    Text commandLine = u"Relauncher.exe";
    Text ownPath = u"X:\\Pkg\\App\\tool\\Relauncher.exe";
    bool ownPathUnreadable = false;
    // Processes that OpenProcessToWait cannot open.
    std::set<std::uint32_t> unopenable;
    // One outcome per WaitForAll; the last one serves every later wait.
    std::vector<platform::WaitOutcome> waitOutcomes = {platform::WaitOutcome::TimedOut};
    // A run that would wait for ever still ends, and shows its pauses.
    std::optional<int> pausesBeforeStop = 1000;
};

struct Record {
    // e.g. "Sleep(1000)", "CreateProcessSnapshot", "OpenProcessToWait(300)",
    // "WaitForAll(300,302;1000)", "SetDefaultDllSearch(0x800)",
    // "EnterComApartment(0x6)", "SendShellRequest(0x500)"
    std::vector<std::string> calls;
    std::vector<platform::Handle> openSnapshots;
    std::vector<platform::Handle> closedHandles;
    std::vector<std::uint32_t> pathCapacities;
    std::vector<ShellRequest> shellRequests;
    std::vector<Text> modulesLoaded;       // the full paths LoadModuleAt was given
    int modulesFreed = 0;
    int entriesFetched = 0;
    // How many process handles were open when each snapshot was taken.
    std::vector<std::size_t> processHandlesOpenAtSnapshot;
    int waitsOnClosedHandles = 0;
};

// Resets the script and the record; the fake then answers from `script`.
void Reset(Script script = {});
Script& CurrentScript();
const Record& CurrentRecord();

// The calls of the record whose names are among `names`, in order.
std::vector<std::string> CallsNamed(const std::set<std::string>& names);

}  // namespace fake
