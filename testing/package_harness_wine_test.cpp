// The harness's own waits, on real processes: many tests take "nothing of the
// package runs" for "every launch has been recorded", so the harness must see
// exactly the processes that run from a package.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "testing/package_harness.h"

namespace {

using harness::Join;

bool Holds(const std::vector<DWORD>& ids, DWORD id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

TEST(PackageHarness, SeesWhatRunsFromAPackageUntilItHasEnded) {
    harness::TempDirectory temp(L"harness");
    const std::wstring root = Join(temp.path(), L"Pkg");
    // Deep inside the package, and beside it under a name that starts alike.
    harness::ChildProcess inside = harness::InstallAndStartHeldLauncher(Join(root, L"App\\tool\\Tarnquill.exe"));
    harness::ChildProcess beside = harness::InstallAndStartHeldLauncher(Join(temp.path(), L"Pkg2\\Tarnquill.exe"));
    ASSERT_TRUE(inside.started() && beside.started());

    const std::vector<DWORD> running = harness::ProcessesRunningFrom(root);
    EXPECT_EQ(running, std::vector<DWORD>{inside.id()});
    EXPECT_TRUE(Holds(harness::ProcessesRunningFrom(temp.path()), beside.id()));
    EXPECT_FALSE(harness::WaitUntilNothingRunsFrom(root, 200)) << "a held launcher counted as ended";

    inside.Terminate();
    EXPECT_TRUE(harness::WaitUntilNothingRunsFrom(root));
    EXPECT_TRUE(Holds(harness::ProcessesRunningFrom(temp.path()), beside.id()));
}

}  // namespace
