// The probe's logic against the fake platform: binding, matching, the walk,
// the snapshot's release. The same probe on real processes: process_probe_wine_test.
#include "restart/process_probe.h"

#include <gtest/gtest.h>

#include "testing/fake_platform.h"

namespace {

using fake::Process;

class ProcessProbe : public testing::Test {
protected:
    void SetUp() override { fake::Reset(); }

    void Running(std::vector<Process> processes) {
        fake::CurrentScript().snapshots = {std::move(processes)};
    }
    bool Probe(TextView imageName = u"Tarnquill.exe") { return IsImageRunning(imageName, binding_); }

private:
    SnapshotBinding binding_;
};

TEST_F(ProcessProbe, MatchesWholeNamesBlindToAsciiCaseOnly) {
    const Text dir246(246, u'd');
    struct Case {
        std::vector<Process> processes;
        bool expected;
    };
    const Case cases[] = {
        {{}, false},
        {{{10, u"Tarnquill.exe"}}, true},
        {{{10, u"tarnquill.EXE"}}, true},
        {{{10, u"XTarnquill.exe"}}, false},
        {{{10, u"Tarnquill.exe.bak"}}, false},
        {{{10, u"Tarnquill.ex"}}, false},
        {{{10, u"Tarnquill.exe "}}, false},
        {{{10, u"T\u00e4rnquill.exe"}}, false},
        {{{10, u"C:\\Pkg\\Tarnquill.exe"}}, true},   // a name that carries a directory
        {{{10, u"C:TARNQUILL.exe"}}, true},
        {{{10, u"C:\\Tarnquill.exe\\x.exe"}}, false},
        {{{4, u"System"}, {8, u"svchost.exe"}, {12, u"TARNQUILL.EXE"}}, true},
        // A full record has no U+0000: all 260 units are the name.
        {{{10, Text(247, u'a') + u"Tarnquill.exe"}}, false},
        {{{10, dir246 + u"\\Tarnquill.exe"}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.processes.empty() ? Text() : c.processes.back().exeFile));
        Running(c.processes);
        EXPECT_EQ(Probe(), c.expected);
    }
}

TEST_F(ProcessProbe, TellsTargetsDifferingInANonAsciiLetterApart) {
    Running({{10, u"T\u00e4rnquill.exe"}});
    EXPECT_TRUE(Probe(u"T\u00e4RNQUILL.EXE"));
    EXPECT_FALSE(Probe(u"T\u00c4rnquill.exe"));
}

TEST_F(ProcessProbe, SkipsItsOwnProcess) {
    const std::uint32_t self = fake::CurrentScript().ownProcessId;
    Running({{self, u"Tarnquill.exe"}});
    EXPECT_FALSE(Probe());
    Running({{self, u"Tarnquill.exe"}, {self + 1, u"Tarnquill.exe"}});
    EXPECT_TRUE(Probe());
}

TEST_F(ProcessProbe, YieldsTheIdsOfTheMatchingProcessesInSnapshotOrder) {
    const std::uint32_t self = fake::CurrentScript().ownProcessId;
    SnapshotBinding binding;
    ProcessIds ids = {1, 2, 3};   // whatever was there before goes
    Running({{30, u"tarnquill.exe"}, {4, u"System"}, {self, u"Tarnquill.exe"}, {12, u"C:\\P\\TARNQUILL.EXE"},
             {13, u"XTarnquill.exe"}});
    std::vector<Text> names = {u"stale"};
    EXPECT_TRUE(IsImageRunning(u"Tarnquill.exe", binding, &ids, &names));
    EXPECT_EQ(ids, (ProcessIds{30, 12}));
    EXPECT_EQ(names, (std::vector<Text>{u"tarnquill.exe", u"C:\\P\\TARNQUILL.EXE"}));

    Running({{4, u"System"}});
    EXPECT_FALSE(IsImageRunning(u"Tarnquill.exe", binding, &ids));
    EXPECT_TRUE(ids.empty());

    ids = {30};
    Running({{30, u"Tarnquill.exe"}});
    fake::CurrentScript().snapshotFails = true;
    EXPECT_FALSE(IsImageRunning(u"Tarnquill.exe", binding, &ids));
    EXPECT_TRUE(ids.empty());
}

TEST_F(ProcessProbe, WalksTheWholeSnapshotAndReleasesIt) {
    Running({{10, u"Tarnquill.exe"}, {11, u"a.exe"}, {12, u"b.exe"}, {13, u"c.exe"}});
    EXPECT_TRUE(Probe());
    const fake::Record& record = fake::CurrentRecord();
    EXPECT_EQ(record.entriesFetched, 4);
    EXPECT_EQ(record.closedHandles, record.openSnapshots);
    EXPECT_EQ(record.calls.back(), "CloseHandle");
}

TEST_F(ProcessProbe, TakesAFreshSnapshotForEveryAnswer) {
    fake::CurrentScript().snapshots = {
        {{10, u"Tarnquill.exe"}, {11, u"TARNQUILL.exe"}},
        {{11, u"TARNQUILL.exe"}},
        {},
    };
    EXPECT_TRUE(Probe());
    EXPECT_TRUE(Probe());
    EXPECT_FALSE(Probe());
    const fake::Record& record = fake::CurrentRecord();
    EXPECT_EQ(record.openSnapshots.size(), 3u);
    EXPECT_EQ(record.closedHandles, record.openSnapshots);
}

TEST_F(ProcessProbe, AnswersFalseWhenNoSnapshotCanBeTaken) {
    Running({{10, u"Tarnquill.exe"}});
    fake::CurrentScript().snapshotFails = true;
    EXPECT_FALSE(Probe());
    EXPECT_TRUE(fake::CallsNamed({"FirstProcess", "NextProcess", "CloseHandle"}).empty());
}

TEST_F(ProcessProbe, BindsTheSnapshotFunctionsOnceByNameInKernel32) {
    Running({{10, u"Tarnquill.exe"}});
    EXPECT_TRUE(Probe());
    EXPECT_TRUE(Probe());
    EXPECT_EQ(fake::CallsNamed({"LoadedModule", "FindProcedure"}),
              (std::vector<std::string>{
                  "LoadedModule(kernel32.dll)",
                  "FindProcedure(CreateToolhelp32Snapshot)",
                  "FindProcedure(Process32FirstW)",
                  "FindProcedure(Process32NextW)",
              }));
}

TEST_F(ProcessProbe, TriesTheBindingAgainWhileKernel32IsNotFound) {
    Running({{10, u"Tarnquill.exe"}});
    fake::CurrentScript().kernel32MissingCalls = 2;
    EXPECT_FALSE(Probe());
    EXPECT_FALSE(Probe());
    EXPECT_TRUE(Probe());
    EXPECT_TRUE(Probe());
    EXPECT_EQ(fake::CallsNamed({"LoadedModule"}).size(), 3u);
    EXPECT_EQ(fake::CallsNamed({"FindProcedure"}).size(), 3u);
    EXPECT_EQ(fake::CallsNamed({"CreateProcessSnapshot"}).size(), 2u);
}

TEST_F(ProcessProbe, AMissingFunctionStaysMissingAndNoSnapshotIsTaken) {
    for (const char* missing : {"CreateToolhelp32Snapshot", "Process32FirstW", "Process32NextW"}) {
        SCOPED_TRACE(missing);
        fake::Reset();
        Running({{10, u"Tarnquill.exe"}});
        fake::CurrentScript().missingProcedures = {missing};
        SnapshotBinding binding;
        EXPECT_FALSE(IsImageRunning(u"Tarnquill.exe", binding));
        EXPECT_FALSE(IsImageRunning(u"Tarnquill.exe", binding));
        EXPECT_EQ(fake::CallsNamed({"LoadedModule"}).size(), 1u);
        EXPECT_TRUE(fake::CallsNamed({"CreateProcessSnapshot"}).empty());
    }
}

}  // namespace
