// The guide's examples, run under Wine as the guide and its reference print
// them: every row of the reference's table of command lines against the real
// Relauncher.exe, and the guide's batch file under Wine's cmd. The build
// copies the reference, and the batch file from docs/guide.md, beside this test.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "restart/process_probe.h"
#include "testing/json_reader.h"
#include "testing/package_harness.h"

namespace {

using harness::ArgumentsOf;
using harness::ChildProcess;
using harness::Join;
using harness::Package;
using Arguments = std::vector<std::wstring>;

std::string Show(const std::wstring& wide) { return testing::PrintToString(harness::ToText(wide)); }

std::wstring ReadUtf8(const std::wstring& path) {
    std::ifstream file(path.c_str(), std::ios::binary);
    return harness::FromUtf8(std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()));
}

// The text of every `code span` in a table cell; the guide writes a tab as ⇥.
std::vector<std::wstring> CodeSpans(const std::wstring& cell) {
    std::vector<std::wstring> spans;
    for (std::size_t open = cell.find(L'`'); open != std::wstring::npos;) {
        const std::size_t close = cell.find(L'`', open + 1);
        if (close == std::wstring::npos) break;
        std::wstring span = cell.substr(open + 1, close - open - 1);
        for (wchar_t& unit : span) {
            if (unit == L'\u21e5') unit = L'\t';
        }
        spans.push_back(span);
        open = cell.find(L'`', close + 1);
    }
    return spans;
}

struct Example {
    std::wstring commandLine;
    Arguments arguments;
};

// The rows of the table that starts with "| Command line the tool gets |".
std::vector<Example> TableOfExamples() {
    const std::wstring guide = ReadUtf8(harness::BuiltProgram(L"reference.md"));
    std::vector<Example> examples;
    std::size_t at = guide.find(L"\n| Command line the tool gets |");
    if (at == std::wstring::npos) return examples;
    at = guide.find(L'\n', guide.find(L'\n', at + 1) + 1);   // past the header and its rule
    while (at != std::wstring::npos && at + 1 < guide.size() && guide[at + 1] == L'|') {
        const std::size_t end = guide.find(L'\n', at + 1);
        const std::wstring row = guide.substr(at + 1, end - at - 1);
        std::vector<std::wstring> cells;
        for (std::size_t from = 1, bar; (bar = row.find(L'|', from)) != std::wstring::npos; from = bar + 1) {
            cells.push_back(row.substr(from, bar - from));
        }
        if (cells.size() >= 2) {
            const std::vector<std::wstring> line = CodeSpans(cells[0]);
            examples.push_back({line.empty() ? L"" : line.front(), CodeSpans(cells[1])});
        }
        at = end;
    }
    return examples;
}

class GuideExamples : public testing::Test {
protected:
    harness::TempDirectory temp_{L"guide"};
};

std::wstring Cmd() {
    wchar_t system[MAX_PATH];
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    return std::wstring(system, length) + L"\\cmd.exe";
}

// The guide's batch file, in the package root.
std::wstring InstallBatchFile(const Package& package) {
    const std::wstring batch = Join(package.root, L"restart.cmd");
    CopyFileW(harness::BuiltProgram(L"guide-restart.cmd").c_str(), batch.c_str(), FALSE);
    return batch;
}

// Each line of the table, run through the real tool, gives the launcher the
// arguments the table shows; and RelauncherCheck's preview of the line, given
// the rest of it after the tool's name, is what the launcher receives.
TEST_F(GuideExamples, EveryCommandLineOfTheTableGivesTheArgumentsItShowsAsRelauncherCheckPreviewsThem) {
    const std::vector<Example> examples = TableOfExamples();
    ASSERT_FALSE(examples.empty()) << "no table of command lines in the guide";
    const Package package = harness::InstallPackage(Join(temp_.path(), L"Pkg"));
    const std::wstring check = Join(package.root, L"App\\tool\\RelauncherCheck.exe");
    harness::InstallProgram(harness::BuiltProgram(L"RelauncherCheck.exe"), check);
    for (const Example& example : examples) {
        SCOPED_TRACE(Show(example.commandLine));
        ASSERT_FALSE(example.commandLine.empty());
        const Text line = harness::ToText(example.commandLine);
        const std::wstring rest = harness::ToWide(TextView(line).substr(NextArgument(line, 0).position));
        const harness::CapturedRun preview = harness::RunCaptured(check, L"RelauncherCheck.exe --json --" + rest);
        EXPECT_EQ(preview.exitCode, 0u) << preview.error;
        const std::optional<json::Value> report = json::Parse(preview.output);
        EXPECT_TRUE(report) << preview.output;
        Arguments previewed;
        if (report) {
            for (const json::Value& argument : (*report)["preview"]["arguments"].array) {
                previewed.push_back(harness::ToWide(argument.string));
            }
        }
        EXPECT_EQ(previewed, example.arguments);

        const harness::ToolRun run = harness::RunTool(package, example.commandLine);
        EXPECT_EQ(run.exitCode, 0u);
        ASSERT_EQ(run.launches.size(), 1u);
        EXPECT_EQ(ArgumentsOf(run.launches[0]), example.arguments);
        EXPECT_EQ(run.launches[0].workingDirectory, package.root);
        EXPECT_EQ(previewed, ArgumentsOf(run.launches[0]));
    }
}

TEST_F(GuideExamples, TheBatchFileRestartsThePackageUnderCmd) {
    const Package package = harness::InstallPackage(Join(temp_.path(), L"Pkg"));
    const std::wstring batch = InstallBatchFile(package);
    ChildProcess old = harness::StartHeldLauncher(package.launcher);
    ASSERT_TRUE(old.started());

    ChildProcess shell(Cmd(), L"cmd.exe /c \"" + batch + L"\"", package.root);
    ASSERT_TRUE(shell.started()) << "CreateProcessW failed with error " << shell.startError();
    // start does not wait for the tool, so the batch file ends at once; the
    // tool it started waits for the old launcher.
    EXPECT_TRUE(shell.WaitForExit(harness::kToolEndMs));
    EXPECT_EQ(shell.ExitCode(), 0u);
    EXPECT_TRUE(IsImageRunning(u"Relauncher.exe")) << "the batch file started no tool";
    Sleep(harness::kStillWaitingMs);
    EXPECT_TRUE(harness::ReadLaunchRecords(package.root).empty()) << "launched while the old launcher ran";

    old.Terminate();
    const std::optional<harness::LaunchRecord> launch =
        harness::WaitForLaunchRecord(package.root, harness::kLaunchMs);
    ASSERT_TRUE(launch) << "the batch file started no tool that relaunched";
    EXPECT_EQ(ArgumentsOf(*launch), (Arguments{L"--reopen", L"C:\\My Docs\\report.txt"}));
    EXPECT_EQ(launch->workingDirectory, package.root);
    EXPECT_TRUE(harness::WaitUntilNothingRunsFrom(package.root));
    EXPECT_EQ(harness::ReadLaunchRecords(package.root).size(), 1u);
}

// start cannot leave a job: in one that ends its processes on close, the tool
// the batch file started ends when the job closes, and no restart comes.
TEST_F(GuideExamples, TheBatchFilesToolEndsWithAJobThatKillsOnClose) {
    const Package package = harness::InstallPackage(Join(temp_.path(), L"Pkg"));
    const std::wstring batch = InstallBatchFile(package);
    ChildProcess old = harness::StartHeldLauncher(package.launcher);
    ASSERT_TRUE(old.started());

    harness::Job job(JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE);
    ASSERT_TRUE(job.created());
    EXPECT_TRUE(job.Run(Cmd(), L"cmd.exe /c \"" + batch + L"\"", package.root, harness::kToolEndMs))
        << "cmd did not run the batch file to its end inside the job";

    // The batch file has ended; the tool it started waits, inside the job.
    ProcessIds tools;
    ASSERT_TRUE(IsImageRunning(u"Relauncher.exe", &tools)) << "the batch file started no tool";
    job.Close();
    const auto toolsRunning = [] {
        ProcessIds ids;
        IsImageRunning(u"Relauncher.exe", &ids);
        return ids;
    };
    EXPECT_TRUE(harness::WaitUntilEnded(toolsRunning, harness::kToolEndMs)) << "the tool left the job";

    // With the tool gone, nothing of the package runs once the old launcher
    // has ended, and no restart can come any more.
    old.Terminate();
    EXPECT_TRUE(harness::WaitUntilNothingRunsFrom(package.root));
    EXPECT_TRUE(harness::ReadLaunchRecords(package.root).empty()) << "a restart came after all";
}

}  // namespace
