// The order and logic of a run against the fake platform: wait, build,
// launch, end. The real program under Wine: relaunch_end_to_end_test.
#include "restart/restart_sequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "testing/fake_platform.h"

namespace {

using Calls = std::vector<std::string>;
using fake::Process;

const std::vector<Process> kLauncherRunning = {{4, u"System"}, {300, u"Tarnquill.exe"}};
const std::vector<Process> kLauncherGone = {{4, u"System"}, {301, u"explorer.exe"}};

// What a run is seen to do, without the probe's own calls.
const std::set<std::string> kRunSteps = {"SetDefaultDllSearch", "CreateProcessSnapshot", "OpenProcessToWait",
                                         "WaitForAll", "Sleep", "CommandLine", "ModuleFileName",
                                         "AllowAnyProcessToSetForeground", "EnterComApartment",
                                         "SendShellRequest", "LeaveComApartment", "ExitProcess"};
// The end of every run that launches: the grant, the request in its COM
// apartment (single-threaded, without OLE 1.0 DDE), done before the shell
// returns and without an error box, then exit code 0.
const std::vector<std::string> kLaunchAndEnd = {"AllowAnyProcessToSetForeground", "EnterComApartment(0x6)",
                                                "SendShellRequest(0x500)", "LeaveComApartment",
                                                "ExitProcess(0)"};

std::vector<std::string> Then(std::vector<std::string> first, const std::vector<std::string>& rest) {
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
}
// How the wait is seen to pause.
const std::set<std::string> kPauses = {"CreateProcessSnapshot", "OpenProcessToWait", "WaitForAll",
                                       "Sleep"};

class RestartSequence : public testing::Test {
protected:
    void SetUp() override { fake::Reset(); }

    fake::Script& Script() { return fake::CurrentScript(); }

    // Runs the program to its end and answers its exit code.
    std::uint32_t Run() {
        try {
            RunRelauncher();
        } catch (const fake::ProcessExit& exit) {
            return exit.exitCode;
        }
        ADD_FAILURE() << "the run did not end the process";
        return 99;
    }

    const std::vector<fake::ShellRequest>& Requests() { return fake::CurrentRecord().shellRequests; }

    // Runs the program, which must end with exit code 0 after exactly one request.
    fake::ShellRequest RunToTheRequest() {
        EXPECT_EQ(Run(), 0u);
        EXPECT_EQ(Requests().size(), 1u);
        return Requests().empty() ? fake::ShellRequest{} : Requests().front();
    }
};

TEST_F(RestartSequence, WaitsThenReadsThenLaunchesOnceThenEnds) {
    Script().snapshots = {kLauncherRunning, kLauncherRunning, kLauncherRunning, kLauncherGone};
    Script().commandLine = u"Relauncher.exe --resume \"C:\\My Docs\\f.txt\"";
    const fake::ShellRequest request = RunToTheRequest();

    EXPECT_EQ(fake::CallsNamed(kRunSteps), Then({
        "SetDefaultDllSearch(0x800)",
        "CreateProcessSnapshot", "OpenProcessToWait(300)", "WaitForAll(300;1000)",
        "CreateProcessSnapshot", "OpenProcessToWait(300)", "WaitForAll(300;1000)",
        "CreateProcessSnapshot", "OpenProcessToWait(300)", "WaitForAll(300;1000)",
        "CreateProcessSnapshot",
        "CommandLine", "ModuleFileName(261)",
    }, kLaunchAndEnd));
    EXPECT_EQ(request.verb, u"open");
    EXPECT_EQ(request.file, u"X:\\Pkg\\Tarnquill.exe");
    EXPECT_EQ(request.parameters, Text(u"--resume \"C:\\My Docs\\f.txt\""));
    EXPECT_EQ(request.directory, u"X:\\Pkg");
    EXPECT_EQ(request.showCommand, 1);
}

TEST_F(RestartSequence, ProbesAtOnceAndLaunchesWithoutPauseWhenNoLauncherRuns) {
    Script().snapshots = {kLauncherGone};
    EXPECT_EQ(Run(), 0u);
    EXPECT_EQ(fake::CallsNamed(kRunSteps),
              Then({"SetDefaultDllSearch(0x800)", "CreateProcessSnapshot", "CommandLine", "ModuleFileName(261)"},
                   kLaunchAndEnd));
}

TEST_F(RestartSequence, WaitsUntilEveryLauncherHasEnded) {
    Script().snapshots = {
        {{300, u"Tarnquill.exe"}, {302, u"tarnquill.exe"}},
        {{302, u"tarnquill.exe"}},
        {{302, u"tarnquill.exe"}},
        kLauncherGone,
    };
    EXPECT_EQ(Run(), 0u);
    EXPECT_EQ(fake::CallsNamed({"WaitForAll"}),
              (Calls{"WaitForAll(300,302;1000)", "WaitForAll(302;1000)", "WaitForAll(302;1000)"}));
    EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(RestartSequence, WaitsWithoutAnyTimeLimitAndReadsNothingMeanwhile) {
    Script().snapshots = {kLauncherRunning};
    Script().pausesBeforeStop = 5000;
    EXPECT_THROW(WaitForLauncherExit(), fake::StopWaiting);
    EXPECT_EQ(fake::CallsNamed({"WaitForAll"}), Calls(5001, "WaitForAll(300;1000)"));
    EXPECT_TRUE(fake::CallsNamed({"Sleep"}).empty());
    EXPECT_EQ(fake::CallsNamed({"CreateProcessSnapshot"}).size(), 5001u);
    EXPECT_TRUE(fake::CallsNamed({"CommandLine", "ModuleFileName", "AllowAnyProcessToSetForeground",
                                  "EnterComApartment", "SendShellRequest"})
                    .empty());
    // Every snapshot and every process handle closed, even the one of the
    // wait that the stop cut short.
    const fake::Record& record = fake::CurrentRecord();
    EXPECT_EQ(record.closedHandles.size(),
              record.openSnapshots.size() + fake::CallsNamed({"OpenProcessToWait"}).size());
    EXPECT_EQ(record.processHandlesOpenAtSnapshot, std::vector<std::size_t>(5001, 0));
}

TEST_F(RestartSequence, ProbesAgainAtOnceWhenEveryLauncherItWaitedForHasEnded) {
    Script().snapshots = {{{300, u"Tarnquill.exe"}, {4, u"System"}, {302, u"TARNQUILL.EXE"}},
                          kLauncherGone};
    Script().waitOutcomes = {platform::WaitOutcome::AllEnded};
    EXPECT_EQ(Run(), 0u);
    EXPECT_EQ(fake::CallsNamed(kRunSteps), Then({
        "SetDefaultDllSearch(0x800)",
        "CreateProcessSnapshot", "OpenProcessToWait(300)", "OpenProcessToWait(302)",
        "WaitForAll(300,302;1000)",
        "CreateProcessSnapshot",
        "CommandLine", "ModuleFileName(261)",
    }, kLaunchAndEnd));
}

TEST_F(RestartSequence, SleepsTheIntervalWhenTheLaunchersCannotAllBeWatched) {
    std::vector<Process> many;
    for (std::uint32_t id = 1000; id < 1000 + 65; ++id) many.push_back({id, u"Tarnquill.exe"});
    std::vector<Process> mostAWaitHolds(many.begin(), many.begin() + 64);
    struct Case {
        const char* what;
        std::vector<Process> running;
        std::set<std::uint32_t> unopenable;
        platform::WaitOutcome outcome;
        Calls pause;   // the calls between the first probe and the second
    };
    const Case cases[] = {
        {"one cannot be opened", {{300, u"Tarnquill.exe"}, {302, u"Tarnquill.exe"}, {303, u"Tarnquill.exe"}},
         {302}, platform::WaitOutcome::AllEnded,
         {"OpenProcessToWait(300)", "OpenProcessToWait(302)", "Sleep(1000)"}},
        {"the wait fails", {{300, u"Tarnquill.exe"}}, {}, platform::WaitOutcome::Failed,
         {"OpenProcessToWait(300)", "WaitForAll(300;1000)", "Sleep(1000)"}},
        {"more than one wait holds", many, {}, platform::WaitOutcome::AllEnded, {"Sleep(1000)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake::Reset();
        Script().snapshots = {c.running, kLauncherGone};
        Script().unopenable = c.unopenable;
        Script().waitOutcomes = {c.outcome};
        EXPECT_EQ(Run(), 0u);
        Calls expected = {"CreateProcessSnapshot"};
        expected.insert(expected.end(), c.pause.begin(), c.pause.end());
        expected.push_back("CreateProcessSnapshot");
        EXPECT_EQ(fake::CallsNamed(kPauses), expected);
        EXPECT_EQ(fake::CurrentRecord().processHandlesOpenAtSnapshot, (std::vector<std::size_t>{0, 0}));
    }

    // Exactly as many as one wait holds are waited for together.
    fake::Reset();
    Script().snapshots = {mostAWaitHolds, kLauncherGone};
    EXPECT_EQ(Run(), 0u);
    EXPECT_EQ(fake::CallsNamed({"OpenProcessToWait"}).size(), 64u);
    EXPECT_EQ(fake::CallsNamed({"WaitForAll"}).size(), 1u);
    EXPECT_TRUE(fake::CallsNamed({"Sleep"}).empty());
}

TEST_F(RestartSequence, PausesThePlainWayWhileALauncherItSawEndIsStillListed) {
    // 300 ends, but stays listed for two more probes (or its id is taken by a
    // new launcher): waiting on it would return at once, so the tool sleeps.
    const std::vector<Process> stillListed = {{300, u"Tarnquill.exe"}};
    Script().snapshots = {stillListed, stillListed, stillListed, kLauncherGone};
    Script().waitOutcomes = {platform::WaitOutcome::AllEnded};
    EXPECT_EQ(Run(), 0u);
    EXPECT_EQ(fake::CallsNamed(kPauses), (Calls{
        "CreateProcessSnapshot", "OpenProcessToWait(300)", "WaitForAll(300;1000)",
        "CreateProcessSnapshot", "Sleep(1000)",
        "CreateProcessSnapshot", "Sleep(1000)",
        "CreateProcessSnapshot",
    }));
}

TEST_F(RestartSequence, WaitsForALauncherThatStartedDuringThePause) {
    // 300 ends during the first pause while 301 starts; 301 runs through a
    // full interval and 302 joins it; both end during the next pause, but 302
    // is still listed at the probe after it.
    Script().snapshots = {
        {{300, u"Tarnquill.exe"}},
        {{301, u"Tarnquill.exe"}},
        {{301, u"Tarnquill.exe"}, {302, u"Tarnquill.exe"}},
        {{302, u"Tarnquill.exe"}},
        kLauncherGone,
    };
    Script().waitOutcomes = {platform::WaitOutcome::AllEnded, platform::WaitOutcome::TimedOut,
                             platform::WaitOutcome::AllEnded};
    EXPECT_EQ(Run(), 0u);
    EXPECT_EQ(fake::CallsNamed(kPauses), (Calls{
        "CreateProcessSnapshot", "OpenProcessToWait(300)", "WaitForAll(300;1000)",
        "CreateProcessSnapshot", "OpenProcessToWait(301)", "WaitForAll(301;1000)",
        "CreateProcessSnapshot", "OpenProcessToWait(301)", "OpenProcessToWait(302)",
        "WaitForAll(301,302;1000)",
        "CreateProcessSnapshot", "Sleep(1000)",   // 302 ended, but is still listed
        "CreateProcessSnapshot",
    }));
    EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(RestartSequence, ClosesEveryProcessHandleBeforeTheNextProbe) {
    // Every path of a pause in one run: an early end, a full interval, a
    // process that cannot be opened, a failed wait.
    Script().snapshots = {
        {{300, u"Tarnquill.exe"}, {301, u"Tarnquill.exe"}},
        {{302, u"Tarnquill.exe"}},
        {{303, u"Tarnquill.exe"}, {304, u"Tarnquill.exe"}},
        {{305, u"Tarnquill.exe"}},
        kLauncherGone,
    };
    Script().unopenable = {304};
    Script().waitOutcomes = {platform::WaitOutcome::AllEnded, platform::WaitOutcome::TimedOut,
                             platform::WaitOutcome::Failed};
    EXPECT_EQ(Run(), 0u);
    const fake::Record& record = fake::CurrentRecord();
    EXPECT_EQ(record.processHandlesOpenAtSnapshot, (std::vector<std::size_t>(5, 0)));
    EXPECT_EQ(record.waitsOnClosedHandles, 0);
    // Snapshots and process handles: each closed exactly once.
    const std::size_t opened = fake::CallsNamed({"OpenProcessToWait"}).size() - 1;   // 304 failed
    EXPECT_EQ(record.closedHandles.size(), record.openSnapshots.size() + opened);
    EXPECT_EQ(std::set<platform::Handle>(record.closedHandles.begin(), record.closedHandles.end()).size(),
              record.closedHandles.size());
    EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(RestartSequence, LaunchesAtOnceWhenTheProcessListCannotBeRead) {
    Script().snapshots = {kLauncherRunning};
    Script().snapshotFails = true;
    EXPECT_EQ(Run(), 0u);
    EXPECT_TRUE(fake::CallsNamed({"Sleep", "OpenProcessToWait", "WaitForAll"}).empty());
    EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(RestartSequence, DoesNotWaitForItselfWhenNamedLikeTheLauncher) {
    Script().snapshots = {{{Script().ownProcessId, u"Tarnquill.exe"}}};
    Script().ownPath = u"X:\\Pkg\\App\\tool\\Tarnquill.exe";
    EXPECT_EQ(RunToTheRequest().file, u"X:\\Pkg\\Tarnquill.exe");
    EXPECT_TRUE(fake::CallsNamed({"Sleep", "OpenProcessToWait", "WaitForAll"}).empty());
}

TEST_F(RestartSequence, PassesEveryArgumentOnAsExactlyOneArgument) {
    struct Case {
        Text commandLine;
        std::optional<Text> parameters;
    };
    const Case cases[] = {
        {u"r.exe", std::nullopt},
        {u"", std::nullopt},
        {u"r.exe a b", u"a b"},
        {u"r.exe --restart /s %1 -", u"--restart /s %1 -"},   // options are plain arguments
        {u"r.exe \"C:\\My Docs\\f.txt\"", u"\"C:\\My Docs\\f.txt\""},
        {u"r.exe \"report -x\" -y", u"\"report -x\" -y"},
        {u"r.exe \"\" x", u"x"},
        {u"r.exe \"\"", std::nullopt},
        {u"r.exe \" \"", u"\" \""},
        {u"r.exe \"", std::nullopt},
        {u"r.exe a \"b", u"a b"},
        {u"r.exe \t a \t\t b \t", u"a b"},
        {u"C:\\Program Files\\r.exe a", u"Files\\r.exe a"},
        {u"\"C:\\Program Files\\r.exe\" a", u"a"},
        // Trailing backslashes stand after the closing quote, where no launcher
        // reads them as an escape.
        {u"r.exe C:\\dir\\ \"C:\\my dir\\\\\"", u"C:\\dir\\ \"C:\\my dir\"\\\\"},
        {u"r.exe \"a\\b c\\\"", u"\"a\\b c\"\\"},
        {u"r.exe \u00e9t\u00e9 \xd800", u"\u00e9t\u00e9 \xd800"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.commandLine));
        fake::Reset();
        Script().commandLine = c.commandLine;
        EXPECT_EQ(RunToTheRequest().parameters, c.parameters);
    }
}

TEST_F(RestartSequence, OpensTheLauncherInThePackageRootThreeLevelsUp) {
    struct Case {
        Text ownPath;
        Text file;
        Text directory;
    };
    const Case cases[] = {
        {u"X:\\Pkg\\App\\tool\\r.exe", u"X:\\Pkg\\Tarnquill.exe", u"X:\\Pkg"},
        {u"X:\\App\\tool\\r.exe", u"X:\\\\Tarnquill.exe", u"X:\\"},
        {u"X:\\A\\r.exe", u"X:\\\\Tarnquill.exe", u"X:\\"},
        {u"X:\\r.exe", u"X:\\\\Tarnquill.exe", u"X:\\"},
        {u"\\\\srv\\share\\Pkg\\App\\tool\\r.exe", u"\\\\srv\\share\\Pkg\\Tarnquill.exe",
         u"\\\\srv\\share\\Pkg"},
        {u"C:\\P\u00e4ket mit \u540d\\App\\tool\\r.exe", u"C:\\P\u00e4ket mit \u540d\\Tarnquill.exe",
         u"C:\\P\u00e4ket mit \u540d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.ownPath));
        fake::Reset();
        Script().ownPath = c.ownPath;
        const fake::ShellRequest request = RunToTheRequest();
        EXPECT_EQ(request.file, c.file);
        EXPECT_EQ(request.directory, c.directory);
    }
}

TEST_F(RestartSequence, ReadsItsOwnPathWholeHoweverLong) {
    const Text root260 = u"X:\\" + Text(257, u'r');
    const Text root600 = u"X:\\" + Text(597, u'r');
    const Text root32000 = u"X:\\" + Text(31997, u'r');
    const Text tail = u"\\A\\t\\r.exe";   // 10 units
    struct Case {
        Text root;
        std::vector<std::uint32_t> capacities;
    };
    const Case cases[] = {
        {root260.substr(0, 250), {261}},                              // 260 units: fits
        {root260.substr(0, 251), {261, 522}},                         // 261: fills the buffer
        {root600, {261, 522, 1044}},
        {root32000.substr(0, 32757), {261, 522, 1044, 2088, 4176, 8352, 16704, 32768}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root.size() + tail.size());
        fake::Reset();
        Script().ownPath = c.root + tail;
        const fake::ShellRequest request = RunToTheRequest();
        EXPECT_EQ(fake::CurrentRecord().pathCapacities, c.capacities);
        EXPECT_EQ(request.file, c.root + u"\\Tarnquill.exe");
        EXPECT_EQ(request.directory, c.root);
    }
}

TEST_F(RestartSequence, SendsTheRequestInAComApartmentLeftOnlyWhereItWasEntered) {
    struct Case {
        const char* what;
        bool comRefused;
        Calls end;   // from the grant to the end
    };
    const Case cases[] = {
        // S_OK or S_FALSE: each entry is left once, after the request.
        {"entered", false, kLaunchAndEnd},
        // RPC_E_CHANGED_MODE, or any other failure: nothing to leave, and the
        // request still goes.
        {"refused", true,
         {"AllowAnyProcessToSetForeground", "EnterComApartment(0x6)", "SendShellRequest(0x500)", "ExitProcess(0)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake::Reset();
        Script().snapshots = {kLauncherRunning, kLauncherGone};
        Script().comRefused = c.comRefused;
        const fake::ShellRequest request = RunToTheRequest();
        const Calls calls = fake::CallsNamed(kRunSteps);
        const auto grant = std::find(calls.begin(), calls.end(), "AllowAnyProcessToSetForeground");
        EXPECT_EQ(Calls(grant, calls.end()), c.end);
        EXPECT_EQ(request.mask, platform::kShellNoAsync | platform::kShellNoUi);
    }
}

TEST_F(RestartSequence, RestrictsTheDllSearchFirstWhereWindowsCan) {
    struct Case {
        const char* what;
        int kernel32MissingCalls;
        std::set<std::string> missingProcedures;
        bool refused;
        bool asked;   // SetDefaultDllDirectories was looked for in kernel32
        bool called;  // and called, with LOAD_LIBRARY_SEARCH_SYSTEM32, before the first snapshot
    };
    const Case cases[] = {
        {"Windows 8 and later, or Vista and 7 with KB2533623", 0, {}, false, true, true},
        {"the call fails", 0, {}, true, true, true},
        {"Vista or 7 without it: the standard order stays", 0, {"SetDefaultDllDirectories"}, false, true, false},
        {"no kernel32 to bind it from", 1, {}, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake::Reset();
        Script().snapshots = {kLauncherGone};
        Script().kernel32MissingCalls = c.kernel32MissingCalls;
        Script().missingProcedures = c.missingProcedures;
        Script().dllSearchRefused = c.refused;
        RunToTheRequest();   // and the run goes on as ever, whatever the answer
        const Calls asked = fake::CallsNamed({"FindProcedure"});
        EXPECT_EQ(std::count(asked.begin(), asked.end(), "FindProcedure(SetDefaultDllDirectories)"), c.asked ? 1 : 0);
        const Calls calls = fake::CallsNamed({"SetDefaultDllSearch", "CreateProcessSnapshot"});
        const Calls expected = c.called ? Calls{"SetDefaultDllSearch(0x800)", "CreateProcessSnapshot"}
                                        : Calls{"CreateProcessSnapshot"};
        EXPECT_EQ(calls, expected);
    }
}

TEST_F(RestartSequence, SendsNoRequestWithoutItsWholeOwnPath) {
    Script().ownPathUnreadable = true;
    EXPECT_EQ(Run(), 0u);
    EXPECT_TRUE(Requests().empty());
    EXPECT_TRUE(fake::CallsNamed({"AllowAnyProcessToSetForeground"}).empty()) << "a grant without a launch";
    EXPECT_TRUE(fake::CallsNamed({"EnterComApartment"}).empty()) << "COM without a launch";

    fake::Reset();
    Script().ownPath = u"X:\\" + Text(40000, u'r') + u"\\A\\t\\r.exe";   // never fits
    EXPECT_EQ(Run(), 0u);
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(fake::CurrentRecord().pathCapacities.back(), 32768u);
}

}  // namespace
