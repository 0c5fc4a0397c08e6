// The harness's own waits, on real processes: many tests take "nothing of the
// package runs" for "every launch has been recorded", so the harness must see
// exactly the processes that run from a package.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include "testing/package_harness.h"

namespace {

using harness::Join;

bool Holds(const std::vector<std::uint32_t>& ids, DWORD id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

TEST(PackageHarness, SeesWhatRunsFromAPackageUntilItHasEnded) {
    harness::TempDirectory temp(L"harness");
    const std::wstring root = Join(temp.path(), L"Pkg");
    // Deep inside the package, and beside it under a name that starts alike.
    harness::ChildProcess inside = harness::InstallAndStartHeldLauncher(Join(root, L"App\\tool\\Tarnquill.exe"));
    harness::ChildProcess beside = harness::InstallAndStartHeldLauncher(Join(temp.path(), L"Pkg2\\Tarnquill.exe"));
    ASSERT_TRUE(inside.started() && beside.started());

    const std::vector<std::uint32_t> running = harness::ProcessesRunningFrom(root);
    EXPECT_EQ(running, std::vector<std::uint32_t>{inside.id()});
    EXPECT_TRUE(Holds(harness::ProcessesRunningFrom(temp.path()), beside.id()));
    EXPECT_FALSE(harness::WaitUntilNothingRunsFrom(root, 200)) << "a held launcher counted as ended";

    inside.Terminate();
    EXPECT_TRUE(harness::WaitUntilNothingRunsFrom(root));
    EXPECT_TRUE(Holds(harness::ProcessesRunningFrom(temp.path()), beside.id()));
}

// The wait watches the processes it saw; one that starts from the package
// while it waits must hold it as well, though the first has ended.
TEST(PackageHarness, WaitsForWhatStartsFromAPackageWhileItWaits) {
    harness::TempDirectory temp(L"harness");
    const std::wstring root = Join(temp.path(), L"Pkg");
    harness::ChildProcess first = harness::InstallAndStartHeldLauncher(Join(root, L"A\\Tarnquill.exe"));
    ASSERT_TRUE(first.started());
    std::optional<harness::ChildProcess> second;
    std::thread relay([&] {
        second.emplace(harness::InstallAndStartHeldLauncher(Join(root, L"B\\Tarnquill.exe")));
        first.Terminate();
    });
    EXPECT_FALSE(harness::WaitUntilNothingRunsFrom(root, 5000)) << "the wait ended with the first launcher";
    relay.join();
    ASSERT_TRUE(second && second->started());
    EXPECT_FALSE(harness::WaitUntilNothingRunsFrom(root, 200));
    second->Terminate();
    EXPECT_TRUE(harness::WaitUntilNothingRunsFrom(root));
}

// A record that a launcher writes while the test waits is seen; with none
// coming, the wait ends at its time-out with nothing.
TEST(PackageHarness, SeesARecordThatComesWhileItWaits) {
    harness::TempDirectory temp(L"harness");
    EXPECT_TRUE(harness::WaitForRecords(temp.path(), 1, L"launch", 300).empty());

    const std::wstring launcher = Join(temp.path(), L"Tarnquill.exe");
    harness::InstallProgram(harness::BuiltProgram(L"test_launcher.exe"), launcher);
    harness::ChildProcess launch(launcher, L"Tarnquill.exe --once", temp.path());
    ASSERT_TRUE(launch.started());
    const std::optional<harness::LaunchRecord> record = harness::WaitForLaunchRecord(temp.path(), harness::kLaunchMs);
    ASSERT_TRUE(record) << "no launch record";
    EXPECT_EQ(harness::ArgumentsOf(*record), std::vector<std::wstring>{L"--once"});
    EXPECT_TRUE(launch.WaitForExit(harness::kToolEndMs));
}

}  // namespace
