// The real Relauncher.exe under Wine: installed in temporary packages, started
// with exact raw command lines, waiting for real processes and opening the
// stand-in launcher (test_launcher.cpp) through the real shell, which records
// what it received.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "restart/restart_sequence.h"
#include "testing/package_harness.h"
#include "text/text.h"

#ifndef RELAUNCHER_TEST_DRIVE
#error "RELAUNCHER_TEST_DRIVE names the drive that the test run maps to a scratch directory"
#endif

namespace {

using harness::ChildProcess;
using harness::InstallPackage;
using harness::Join;
using harness::Package;
using harness::LaunchRecord;
using harness::ArgumentsOf;
using harness::RunTool;
using harness::ToolRun;
using Arguments = std::vector<std::wstring>;

using harness::kLaunchMs;
using harness::kStillWaitingMs;
using harness::kToolEndMs;

// What the launcher must receive for a raw line: the tool's own split of it.
Arguments SplitAsWide(const std::wstring& line) {
    Arguments arguments;
    for (const Text& argument : SplitArguments(harness::ToText(line))) {
        arguments.push_back(harness::ToWide(argument));
    }
    return arguments;
}

std::string Show(const std::wstring& wide) { return testing::PrintToString(harness::ToText(wide)); }

// Ends the last running launcher; then the tool must open the new one exactly
// once, in the package root, and end with exit code 0. Answers the arguments
// the new launcher received.
Arguments EndLastLauncherAndExpectOneLaunch(ChildProcess& last, const ChildProcess& tool,
                                            const Package& package) {
    last.Terminate();
    const std::optional<LaunchRecord> launch = harness::WaitForLaunchRecord(package.root, kLaunchMs);
    EXPECT_TRUE(launch) << "no launch after the last launcher ended";
    EXPECT_TRUE(tool.WaitForExit(kToolEndMs));
    EXPECT_EQ(tool.ExitCode(), 0u);
    EXPECT_TRUE(harness::WaitUntilNothingRunsFrom(package.root));
    EXPECT_EQ(harness::ReadLaunchRecords(package.root).size(), 1u);
    if (!launch) return {};
    EXPECT_EQ(launch->workingDirectory, package.root);
    return ArgumentsOf(*launch);
}

class RelaunchEndToEnd : public testing::Test {
protected:
    harness::TempDirectory temp_{L"relaunch"};
    std::wstring Root(const std::wstring& name) const { return Join(temp_.path(), name); }
};

TEST_F(RelaunchEndToEnd, WaitsForEveryRunningLauncherThenOpensTheNewOneOnce) {
    const Package package = InstallPackage(Root(L"Pkg"));
    // The old launcher of this package, and another one elsewhere.
    ChildProcess old = harness::StartHeldLauncher(package.launcher);
    ChildProcess other = harness::InstallAndStartHeldLauncher(Join(Root(L"Other"), L"TARNQUILL.EXE"));
    ASSERT_TRUE(old.started() && other.started());

    ChildProcess tool(package.tool, L"Relauncher.exe --after-update 7", temp_.path());
    ASSERT_TRUE(tool.started());
    EXPECT_FALSE(tool.WaitForExit(kStillWaitingMs)) << "the tool ended while two launchers ran";
    EXPECT_TRUE(harness::ReadLaunchRecords(package.root).empty());
    old.Terminate();
    EXPECT_FALSE(tool.WaitForExit(kStillWaitingMs)) << "the tool ended while a launcher ran";
    EXPECT_TRUE(harness::ReadLaunchRecords(package.root).empty());

    EXPECT_EQ(EndLastLauncherAndExpectOneLaunch(other, tool, package),
              (Arguments{L"--after-update", L"7"}));
}

TEST_F(RelaunchEndToEnd, WaitsForALauncherThatStartsWhileItWaitsOnAnother) {
    const Package package = InstallPackage(Root(L"Pkg"));
    ChildProcess first = harness::StartHeldLauncher(package.launcher);
    ASSERT_TRUE(first.started());
    ChildProcess tool(package.tool, L"Relauncher.exe --second", temp_.path());
    ASSERT_TRUE(tool.started());
    EXPECT_FALSE(tool.WaitForExit(kStillWaitingMs)) << "the tool ended while a launcher ran";

    // The tool waits on the first launcher only; a second one starts, and
    // then the first ends, which wakes the tool.
    ChildProcess second = harness::InstallAndStartHeldLauncher(Join(Root(L"Other"), L"Tarnquill.exe"));
    ASSERT_TRUE(second.started());
    first.Terminate();
    EXPECT_FALSE(tool.WaitForExit(kStillWaitingMs)) << "the tool ended while the second launcher ran";
    EXPECT_TRUE(harness::ReadLaunchRecords(package.root).empty());

    EXPECT_EQ(EndLastLauncherAndExpectOneLaunch(second, tool, package), (Arguments{L"--second"}));
}

TEST_F(RelaunchEndToEnd, WaitsForItsLauncherAmongManyOtherProcesses) {
    const Package package = InstallPackage(Root(L"Pkg"));
    // Unrelated processes, some named almost like the launcher; half of them
    // end while the tool waits, which must not make it launch.
    std::vector<ChildProcess> others;
    for (int i = 0; i < 40; ++i) {
        const std::wstring name = i % 4 == 0 ? L"Tarnquill.exe.bak" : L"other" + std::to_wstring(i) + L".exe";
        others.push_back(harness::InstallAndStartHeldLauncher(Join(Root(L"Others\\" + std::to_wstring(i)), name)));
        ASSERT_TRUE(others.back().started());
    }
    ChildProcess old = harness::StartHeldLauncher(package.launcher);
    ASSERT_TRUE(old.started());
    ChildProcess tool(package.tool, L"Relauncher.exe --among-many", temp_.path());
    ASSERT_TRUE(tool.started());
    EXPECT_FALSE(tool.WaitForExit(kStillWaitingMs));
    for (std::size_t i = 0; i < others.size(); i += 2) others[i].Terminate();
    EXPECT_FALSE(tool.WaitForExit(kStillWaitingMs)) << "the tool ended while its launcher ran";
    EXPECT_TRUE(harness::ReadLaunchRecords(package.root).empty());

    EXPECT_EQ(EndLastLauncherAndExpectOneLaunch(old, tool, package), (Arguments{L"--among-many"}));
}

TEST_F(RelaunchEndToEnd, PassesEachArgumentOnExactly) {
    const Package package = InstallPackage(Root(L"Pkg"));
    struct Case {
        std::wstring commandLine;
        Arguments arguments;
    };
    const Case cases[] = {
        {L"Relauncher.exe", {}},
        {L"r.exe a b", {L"a", L"b"}},
        {L"r.exe \"C:\\My Docs\\f.txt\"", {L"C:\\My Docs\\f.txt"}},
        {L"r.exe \"report -x\" -y", {L"report -x", L"-y"}},
        {L"r.exe \"\" x", {L"x"}},
        {L"r.exe \" \"", {L" "}},
        {L"r.exe \"\"", {}},
        {L"C:\\Program Files\\r.exe a", {L"Files\\r.exe", L"a"}},
        {L"\"C:\\Program Files\\r.exe\" --restart /s %1 %PATH% ^& | >x",
         {L"--restart", L"/s", L"%1", L"%PATH%", L"^&", L"|", L">x"}},
        {L"r.exe C:\\dir\\ \"C:\\my dir\\\\\"", {L"C:\\dir\\", L"C:\\my dir\\\\"}},
        {L"r.exe a \"b c", {L"a", L"b c"}},
        {L"r.exe \t\"tab\there\"\t\x01", {L"tab\there"}},
        {L"r.exe \u00e9t\u00e9 \"\u540d \u524d\" \xd800x", {L"\u00e9t\u00e9", L"\u540d \u524d", L"\xd800x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Show(c.commandLine));
        const ToolRun run = RunTool(package, c.commandLine);
        EXPECT_EQ(run.exitCode, 0u);
        ASSERT_EQ(run.launches.size(), 1u);
        const LaunchRecord& launch = run.launches[0];
        EXPECT_EQ(ArgumentsOf(launch), c.arguments);
        // A launcher whose runtime reads quotes as toggles reads the same list.
        EXPECT_EQ(SplitAsWide(launch.commandLine), c.arguments) << Show(launch.commandLine);
        EXPECT_EQ(launch.workingDirectory, package.root);
        // The shell hands the parameter string over untouched, and none at all when empty.
        const std::wstring parameters = harness::ToWide(BuildParameterString(harness::ToText(c.commandLine)));
        const std::wstring& line = launch.commandLine;
        if (parameters.empty()) {
            EXPECT_EQ(line.find_last_not_of(L' '), line.rfind(L"Tarnquill.exe\"") + 13) << Show(line);
        } else {
            EXPECT_EQ(line.substr(line.size() - parameters.size() - 1), L" " + parameters) << Show(line);
        }
    }
}

// Raw lines from units that every rule cares about: blanks and control units,
// quotes, backslashes, non-ASCII letters, lone surrogates.
std::wstring GeneratedLine(std::mt19937& random) {
    static const wchar_t kUnits[] = L" \t\x01\n\"\"\"\\\\\\ab-/:%\u00e9\u540d\xd800\xdc00";
    std::wstring line = L"r.exe ";
    for (std::size_t n = random() % 24; n > 0; --n) {
        line.push_back(kUnits[random() % (std::size(kUnits) - 1)]);
    }
    return line;
}

TEST_F(RelaunchEndToEnd, AnyRawLineReachesTheLauncherAsItsArguments) {
    const Package package = InstallPackage(Root(L"Pkg"));
    std::mt19937 random(7);
    for (int i = 0; i < 25; ++i) {
        const std::wstring line = GeneratedLine(random);
        SCOPED_TRACE(Show(line));
        const ToolRun run = RunTool(package, line);
        EXPECT_EQ(run.exitCode, 0u);
        ASSERT_EQ(run.launches.size(), 1u);
        EXPECT_EQ(ArgumentsOf(run.launches[0]), SplitAsWide(line));
        EXPECT_EQ(SplitAsWide(run.launches[0].commandLine), SplitAsWide(line));
    }
}

TEST_F(RelaunchEndToEnd, EndsWithExitCodeZeroOnHostileCommandLines) {
    const Package package = InstallPackage(Root(L"Pkg"));
    const std::wstring lines[] = {
        L"",
        L"\"",
        L"r.exe \"\"\"\"\"\"\"",
        L"r.exe " + std::wstring(30000, L'"'),
        L"r.exe " + std::wstring(16000, L'\\') + L"\" x",
        L"r.exe \"" + std::wstring(32000, L' '),
        L"r.exe " + std::wstring(32000, L'a'),
    };
    for (const std::wstring& line : lines) {
        SCOPED_TRACE(line.size());
        const ToolRun run = RunTool(package, line);
        EXPECT_EQ(run.exitCode, 0u);
        EXPECT_LE(run.launches.size(), 1u);
        if (run.launches.size() == 1u) {
            EXPECT_EQ(ArgumentsOf(run.launches[0]), SplitAsWide(line));
        }
    }
}

TEST_F(RelaunchEndToEnd, OpensTheLauncherAtADriveRootFromAnyHeightBelowIt) {
    const std::wstring drive = RELAUNCHER_TEST_DRIVE L"\\";
    ASSERT_NE(GetDriveTypeW(drive.c_str()), static_cast<UINT>(DRIVE_NO_ROOT_DIR))
        << "drive " << Show(drive) << " is not mapped: run the tests through scripts/test.sh";
    for (const wchar_t* tool : {L"App\\tool\\Relauncher.exe", L"A\\Relauncher.exe", L"Relauncher.exe"}) {
        SCOPED_TRACE(Show(tool));
        const Package package = InstallPackage(drive, tool);
        const ToolRun run = RunTool(package, L"r.exe --from-root");
        EXPECT_EQ(run.exitCode, 0u);
        ASSERT_EQ(run.launches.size(), 1u);
        EXPECT_EQ(run.launches[0].workingDirectory, drive);
        EXPECT_EQ(ArgumentsOf(run.launches[0]), (Arguments{L"--from-root"}));
        harness::RemoveLaunchRecords(drive);
        DeleteFileW(package.tool.c_str());
    }
    DeleteFileW(Join(drive, L"Tarnquill.exe").c_str());
}

TEST_F(RelaunchEndToEnd, WorksFromANonAsciiPackagePathWithSpaces) {
    const Package package =
        InstallPackage(Root(L"Pak\u00ebt \u03a9 \u540d\u524d x"), L"App z\\t \u00e9\\Relauncher.exe");
    const ToolRun run = RunTool(package, L"r.exe \"\u00e9 x\"");
    EXPECT_EQ(run.exitCode, 0u);
    ASSERT_EQ(run.launches.size(), 1u);
    EXPECT_EQ(run.launches[0].workingDirectory, package.root);
    EXPECT_EQ(ArgumentsOf(run.launches[0]), (Arguments{L"\u00e9 x"}));
}

TEST_F(RelaunchEndToEnd, EndsQuietlyWhenTheLauncherIsMissing) {
    const Package package =
        InstallPackage(Root(L"Pkg"), L"App\\tool\\Relauncher.exe", /*withLauncher=*/false);
    const ToolRun run = RunTool(package, L"r.exe a");
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_TRUE(run.launches.empty());
}

TEST_F(RelaunchEndToEnd, DoesNotWaitForItselfWhenNamedLikeTheLauncher) {
    const Package package = InstallPackage(Root(L"Pkg"), L"App\\tool\\Tarnquill.exe");
    const ToolRun run = RunTool(package, L"Tarnquill.exe again");
    EXPECT_EQ(run.exitCode, 0u);
    ASSERT_EQ(run.launches.size(), 1u);
    EXPECT_EQ(ArgumentsOf(run.launches[0]), (Arguments{L"again"}));
}

}  // namespace
