// relauncher_start.h on the real API, under Wine, from a process in no job:
// what it refuses, what the system's refusal looks like, and a start that
// leaves nothing of the caller's behind and reaches the launcher exactly.
// The same header in the application's jobs: restart/restart_loop_wine_test.cpp.
#include "relauncher_start.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "restart/process_probe.h"
#include "testing/package_harness.h"

namespace {

using harness::ArgumentsOf;
using harness::Join;
using harness::Package;
using relauncher::StartOutcome;
using relauncher::StartRelauncher;
using relauncher::StartResult;
using Arguments = std::vector<std::wstring>;

class StartRelauncherTest : public testing::Test {
protected:
    void SetUp() override { package_ = harness::InstallPackage(Join(temp_.path(), L"Pkg")); }

    // A tool started by mistake would run now, or would have opened the
    // launcher already (none runs to wait for): once nothing of the package
    // runs, either would show.
    void ExpectNothingStarted() const {
        EXPECT_FALSE(IsImageRunning(u"Relauncher.exe")) << "a tool runs";
        EXPECT_TRUE(harness::WaitUntilNothingRunsFrom(package_.root));
        EXPECT_TRUE(harness::ReadLaunchRecords(package_.root).empty()) << "a tool opened the launcher";
    }

    harness::TempDirectory temp_{L"start"};
    Package package_;
};

TEST_F(StartRelauncherTest, RefusesAnArgumentThatCannotBePassedAndStartsNothing) {
    const struct {
        Arguments arguments;
        std::size_t refused;
    } cases[] = {
        {{L""}, 0},
        {{L"a", L"say \"hi\""}, 1},
        {{L"ok", L"", L"\""}, 1},
        {{L"C:\\My Docs\\", L"x\""}, 1},
    };
    for (const auto& row : cases) {
        const StartResult started = StartRelauncher(package_.tool, row.arguments);
        EXPECT_EQ(started.outcome, StartOutcome::ArgumentNotPassable);
        EXPECT_EQ(started.argument, row.refused);
        EXPECT_FALSE(started.started());
        EXPECT_FALSE(started.foregroundAllowed);
    }
    ExpectNothingStarted();
}

TEST_F(StartRelauncherTest, ReportsTheSystemsErrorWhenTheToolCannotStart) {
    const struct {
        std::wstring tool;
        DWORD error;
    } cases[] = {
        {Join(package_.root, L"App\\tool\\Missing.exe"), ERROR_FILE_NOT_FOUND},
        {Join(package_.root, L"NoSuchDirectory\\Relauncher.exe"), ERROR_PATH_NOT_FOUND},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(testing::PrintToString(harness::ToText(row.tool)));
        const StartResult started = StartRelauncher(row.tool, {L"--reopen"});
        EXPECT_EQ(started.outcome, StartOutcome::NotStarted);
        EXPECT_EQ(started.error, row.error);
        EXPECT_FALSE(started.foregroundAllowed);
    }
    // A file that is not a program.
    const std::wstring notAProgram = Join(package_.root, L"notes.exe");
    {
        std::ofstream notes(std::filesystem::path(notAProgram), std::ios::binary);
        notes << "Notes, not a program.\r\n";
        ASSERT_TRUE(notes.good());
    }
    const StartResult started = StartRelauncher(notAProgram, {});
    EXPECT_EQ(started.outcome, StartOutcome::NotStarted);
    EXPECT_NE(started.error, 0u);
    ExpectNothingStarted();
}

TEST_F(StartRelauncherTest, StartsTheToolOutsideAnyJobLeavingNoHandleOpen) {
    harness::ChildProcess old = harness::StartHeldLauncher(package_.launcher);
    ASSERT_TRUE(old.started());
    const Arguments arguments = {L"--reopen", L"C:\\My Docs\\", L"\u00e9t\u00e9 \u540d\u524d", L"a\tb"};

    DWORD handlesBefore = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &handlesBefore));
    const StartResult started = StartRelauncher(package_.tool, arguments);
    DWORD handlesAfter = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &handlesAfter));
    EXPECT_EQ(started.outcome, StartOutcome::StartedOutsideJob);
    EXPECT_EQ(started.error, 0u);
    EXPECT_EQ(handlesAfter, handlesBefore) << "a handle of the tool's was left open";
    // The grant was asked for. Wine grants it to anyone (it does not enforce
    // the foreground lock); Windows only where this test held the foreground.
    EXPECT_TRUE(started.foregroundAllowed);

    // Exactly one tool, in no job, waiting for the old launcher.
    ProcessIds tools;
    ASSERT_TRUE(IsImageRunning(u"Relauncher.exe", &tools));
    ASSERT_EQ(tools.size(), 1u);
    const HANDLE tool = OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, tools[0]);
    ASSERT_NE(tool, nullptr);
    BOOL inJob = TRUE;
    EXPECT_TRUE(IsProcessInJob(tool, nullptr, &inJob));
    EXPECT_FALSE(inJob);
    EXPECT_EQ(WaitForSingleObject(tool, harness::kStillWaitingMs), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the tool did not wait";

    old.Terminate();
    const std::optional<harness::LaunchRecord> launch =
        harness::WaitForLaunchRecord(package_.root, harness::kLaunchMs);
    ASSERT_TRUE(launch) << "no launch after the old launcher ended";
    EXPECT_EQ(ArgumentsOf(*launch), arguments);
    EXPECT_EQ(WaitForSingleObject(tool, harness::kToolEndMs), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(tool);
    EXPECT_TRUE(harness::WaitUntilNothingRunsFrom(package_.root));
    EXPECT_EQ(harness::ReadLaunchRecords(package_.root).size(), 1u);
}

// Where IsProcessInJob cannot tell, the answer is inside a job: a breakaway
// may have left only the nearest of nested jobs.
TEST(StartPlacement, IsInsideAJobWhereItCannotBeTold) {
    const HANDLE unaskable = OpenProcess(SYNCHRONIZE, FALSE, GetCurrentProcessId());
    ASSERT_NE(unaskable, nullptr);
    const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    const struct {
        const char* what;
        HANDLE process;
    } cases[] = {
        {"a handle without the right to ask", unaskable},
        {"a handle of something else than a process", event},
        {"no handle at all", nullptr},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        BOOL inJob = FALSE;
        ASSERT_FALSE(IsProcessInJob(row.process, nullptr, &inJob)) << "Windows can tell after all";
        EXPECT_EQ(relauncher::detail::Placement(row.process), StartOutcome::StartedInsideJob);
    }
    // Where it can tell, it says what it sees: this test runs in no job.
    BOOL inJob = TRUE;
    ASSERT_TRUE(IsProcessInJob(GetCurrentProcess(), nullptr, &inJob));
    ASSERT_FALSE(inJob);
    EXPECT_EQ(relauncher::detail::Placement(GetCurrentProcess()), StartOutcome::StartedOutsideJob);
    CloseHandle(event);
    CloseHandle(unaskable);
}

}  // namespace
