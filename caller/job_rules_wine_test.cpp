// What the platform does with a program started from inside a job, the rules
// relauncher_start.h is built on and the guide's table of starts shows: a
// stand-in application (job_starter.exe) in a job of each kind starts a held
// stand-in with or without CREATE_BREAKAWAY_FROM_JOB; then the job closes.
#include <gtest/gtest.h>

#include <string>

#include "restart/process_probe.h"
#include "testing/package_harness.h"

namespace {

using harness::Join;

struct Start {
    const char* name;
    DWORD limits;
    DWORD flags;
    DWORD error;            // what CreateProcessW answered: 0 when it started
    bool inJob;             // the started program is in the job
    bool survivesClose;     // and still runs after the job has closed
};

// The rows of the guide's table, and what a silent-breakaway job makes of the flag.
const Start kStarts[] = {
    {"KillOnClose", JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, 0, 0, true, false},
    {"KillOnCloseWithTheFlag", JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, CREATE_BREAKAWAY_FROM_JOB, ERROR_ACCESS_DENIED, false, false},
    {"BreakawayOkWithTheFlag", JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK, CREATE_BREAKAWAY_FROM_JOB, 0, false, true},
    {"BreakawayOkWithoutTheFlag", JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK, 0, 0, true, false},
    {"SilentBreakawayOk", JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK, 0, 0, false, true},
    {"SilentBreakawayOkWithTheFlag", JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK, CREATE_BREAKAWAY_FROM_JOB, 0, false, true},
    {"NoLimits", 0, 0, 0, true, true},
};

class JobRules : public testing::TestWithParam<Start> {
protected:
    void TearDown() override {
        // Whatever still runs of the held stand-in.
        ProcessIds ids;
        IsImageRunning(u"Tarnquill.exe", &ids);
        for (const std::uint32_t id : ids) {
            if (const HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id)) {
                TerminateProcess(process, 1);
                WaitForSingleObject(process, 5000);
                CloseHandle(process);
            }
        }
    }

    harness::TempDirectory temp_{L"jobs"};
};

TEST_P(JobRules, StartFromInsideAJob) {
    const Start& start = GetParam();
    const std::wstring held = Join(temp_.path(), L"Tarnquill.exe");
    harness::InstallProgram(harness::BuiltProgram(L"test_launcher.exe"), held);

    harness::Job job(start.limits);
    ASSERT_TRUE(job.created());
    const std::wstring line = L"job_starter.exe " + std::to_wstring(start.flags) + L" \"" + held + L"\"";
    const std::optional<DWORD> error = job.Run(harness::BuiltProgram(L"job_starter.exe"), line, L"", harness::kToolEndMs);
    ASSERT_TRUE(error) << "the stand-in application did not run to its end in the job";
    EXPECT_EQ(*error, start.error);

    ProcessIds started;
    IsImageRunning(u"Tarnquill.exe", &started);
    ASSERT_EQ(started.size(), start.error == 0 ? 1u : 0u);
    if (start.error == 0) {
        // Windows lets IsProcessInJob do with PROCESS_QUERY_LIMITED_INFORMATION;
        // Wine wants PROCESS_QUERY_INFORMATION.
        const HANDLE child = OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, started[0]);
        ASSERT_NE(child, nullptr);
        BOOL inJob = FALSE;
        EXPECT_TRUE(IsProcessInJob(child, job.handle(), &inJob));
        EXPECT_EQ(static_cast<bool>(inJob), start.inJob);
        job.Close();
        if (start.survivesClose) {
            // Had the close ended it, it would have ended as the job closed.
            EXPECT_EQ(WaitForSingleObject(child, 1000), static_cast<DWORD>(WAIT_TIMEOUT)) << "ended with the job";
        } else {
            EXPECT_EQ(WaitForSingleObject(child, harness::kToolEndMs), static_cast<DWORD>(WAIT_OBJECT_0))
                << "outlived the job";
        }
        CloseHandle(child);
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, JobRules, testing::ValuesIn(kStarts),
                         [](const testing::TestParamInfo<Start>& info) { return info.param.name; });

}  // namespace
