// The loop the tool exists for, whole, under Wine: the stand-in launcher starts
// the stand-in application; the application restarts itself as the guide's
// C++ example shows (it starts the real Relauncher.exe and ends); the launcher
// ends with it; the tool opens the launcher again, which starts the
// application again with the arguments it was given. Also with the application
// in a job of each kind that hosts make.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "restart/process_probe.h"
#include "testing/package_harness.h"

namespace {

using harness::ArgumentsOf;
using harness::ChildProcess;
using harness::Join;
using harness::LaunchRecord;
using harness::Package;
using Arguments = std::vector<std::wstring>;

constexpr DWORD kLoopMs = 60000;

// Arguments that need quoting on their way through the tool and the launcher:
// blanks, non-ASCII letters, a trailing backslash, a tab.
Arguments LoopArguments(int restarts) {
    return {L"--restarts", std::to_wstring(restarts), L"C:\\My Docs\\", L"\u00e9t\u00e9 \u540d\u524d",
            L"a\tb", L"plain"};
}

class RestartLoop : public testing::Test {
protected:
    void SetUp() override {
        package_ = harness::InstallPackage(Join(temp_.path(), L"Pkg"));
        harness::InstallApplication(package_);
    }

    // The first launcher, as a user would start it.
    ChildProcess StartLauncher(const Arguments& arguments) {
        return ChildProcess(package_.launcher, harness::CommandLineFor(package_.launcher, arguments),
                            package_.root);
    }

    std::vector<LaunchRecord> Applications() const {
        return harness::ReadLaunchRecords(package_.root, L"application");
    }

    // What the application told its user (the guide's RequestRestart).
    std::vector<std::wstring> Notices() const { return harness::ReadNotes(package_.root, L"notice"); }

    harness::TempDirectory temp_{L"loop"};
    Package package_;
};

TEST_F(RestartLoop, AnApplicationRestartsItselfTwiceInARow) {
    const Arguments arguments = LoopArguments(2);
    ChildProcess first = StartLauncher(arguments);
    ASSERT_TRUE(first.started());

    // Started by the user, then twice through the tool.
    const std::vector<LaunchRecord> applications =
        harness::WaitForRecords(package_.root, 3, L"application", kLoopMs);
    ASSERT_EQ(applications.size(), 3u) << "the loop stopped";
    // Once nothing of the package runs, no restart beyond the ones asked for can come.
    EXPECT_TRUE(harness::WaitUntilNothingRunsFrom(package_.root, kLoopMs));
    EXPECT_EQ(Applications().size(), 3u);

    const std::vector<LaunchRecord> launches = harness::ReadLaunchRecords(package_.root);
    ASSERT_EQ(launches.size(), 3u);
    for (std::size_t round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(ArgumentsOf(launches[round]), arguments);
        EXPECT_EQ(ArgumentsOf(applications[round]), arguments);
        EXPECT_EQ(launches[round].workingDirectory, package_.root);
    }
    EXPECT_TRUE(first.WaitForExit(kLoopMs));
}

TEST_F(RestartLoop, WaitsForAnUnrelatedLauncherThatOutlivesTheApplication) {
    ChildProcess other = harness::InstallAndStartHeldLauncher(Join(Join(temp_.path(), L"Other"), L"Tarnquill.exe"));
    ASSERT_TRUE(other.started());

    const Arguments arguments = LoopArguments(1);
    ChildProcess first = StartLauncher(arguments);
    ASSERT_TRUE(first.started());
    // The application has asked for its restart and ended, and its launcher with it.
    ASSERT_EQ(harness::WaitForRecords(package_.root, 1, L"application", kLoopMs).size(), 1u);
    ASSERT_TRUE(first.WaitForExit(kLoopMs));

    // The tool waits for the other launcher.
    EXPECT_TRUE(IsImageRunning(u"Relauncher.exe")) << "the application started no tool";
    Sleep(harness::kStillWaitingMs);
    EXPECT_EQ(harness::ReadLaunchRecords(package_.root).size(), 1u)
        << "relaunched while another Tarnquill.exe ran";
    EXPECT_EQ(Applications().size(), 1u);

    other.Terminate();
    const std::vector<LaunchRecord> applications =
        harness::WaitForRecords(package_.root, 2, L"application", kLoopMs);
    ASSERT_EQ(applications.size(), 2u) << "no restart after the other launcher ended";
    EXPECT_EQ(ArgumentsOf(applications[1]), arguments);
    EXPECT_TRUE(harness::WaitUntilNothingRunsFrom(package_.root, kLoopMs));
    EXPECT_EQ(harness::ReadLaunchRecords(package_.root).size(), 2u);
}

// The application in a job of each kind, restarting itself once through the
// header as the guide shows; the launcher closes the job once the application
// has ended.
struct JobCase {
    const char* name;
    std::optional<DWORD> limits;   // none: no job at all
    bool toolInsideJob;            // what StartRelauncher reports
    bool restarts;
};

const JobCase kJobCases[] = {
    {"NoJob", std::nullopt, false, true},
    {"KillOnCloseWithBreakawayOk", JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK, false, true},
    {"SilentBreakawayOk", JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK, false, true},
    {"KillOnCloseWithSilentBreakawayOk", JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK, false, true},
    {"NoBreakawayNoKill", 0, true, true},
    {"KillOnCloseNoBreakaway", JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, true, false},
};

// What the guide's example tells the user when the tool is inside the job.
constexpr wchar_t kInsideJobNotice[] = L"Tarnquill is restarting. If it does not come back, start it again.";

class RestartInAJob : public RestartLoop, public testing::WithParamInterface<JobCase> {};

TEST_P(RestartInAJob, RestartsExactlyOnceUnlessTheJobEndsTheToolWithIt) {
    const JobCase& job = GetParam();
    if (job.limits) harness::PlaceApplicationInJob(package_, *job.limits);
    const Arguments arguments = LoopArguments(1);
    ChildProcess first = StartLauncher(arguments);
    ASSERT_TRUE(first.started());
    ASSERT_EQ(harness::WaitForRecords(package_.root, 1, L"application", kLoopMs).size(), 1u);
    // The application has asked for its restart and ended; its launcher has
    // closed the job and ended too.
    ASSERT_TRUE(first.WaitForExit(kLoopMs));

    if (job.toolInsideJob) {
        EXPECT_EQ(Notices(), std::vector<std::wstring>{kInsideJobNotice});
    } else {
        EXPECT_TRUE(Notices().empty()) << "the header reported the tool inside the job";
    }

    if (job.restarts) {
        const std::vector<LaunchRecord> applications =
            harness::WaitForRecords(package_.root, 2, L"application", kLoopMs);
        ASSERT_EQ(applications.size(), 2u) << "no restart";
        EXPECT_EQ(ArgumentsOf(applications[1]), arguments);
        const std::vector<LaunchRecord> launches =
            harness::WaitForRecords(package_.root, 2, L"launch", kLoopMs);
        ASSERT_EQ(launches.size(), 2u);
        EXPECT_EQ(ArgumentsOf(launches[1]), arguments);
        EXPECT_EQ(launches[1].workingDirectory, package_.root);
    } else {
        // The job ended the tool with the application: it is gone, and no
        // launcher comes, however long one waits.
        const auto toolsRunning = [] {
            ProcessIds ids;
            IsImageRunning(u"Relauncher.exe", &ids);
            return ids;
        };
        EXPECT_TRUE(harness::WaitUntilEnded(toolsRunning, kLoopMs)) << "the tool outlived a job that kills on close";
    }
    // Once nothing of the package runs, no second restart can come.
    EXPECT_TRUE(harness::WaitUntilNothingRunsFrom(package_.root, kLoopMs));
    EXPECT_EQ(Applications().size(), job.restarts ? 2u : 1u);
    EXPECT_EQ(harness::ReadLaunchRecords(package_.root).size(), job.restarts ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Jobs, RestartInAJob, testing::ValuesIn(kJobCases),
                         [](const testing::TestParamInfo<JobCase>& info) { return info.param.name; });

}  // namespace
