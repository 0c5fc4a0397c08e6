// RelauncherCheck.exe under Wine, against real processes and the real tool:
// what it reports of a placement is what the tool then opens, what it lists
// is what the tool waits for, its JSON holds what its text says, and bad
// input gets one line and the right exit code. The preview of every command
// line of the guide's table: docs/guide_examples_wine_test.cpp.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/json_reader.h"
#include "testing/package_harness.h"

#ifndef RELAUNCHER_TEST_DRIVE
#error "RELAUNCHER_TEST_DRIVE names the drive that the test run maps to a scratch directory"
#endif

namespace {

using harness::ChildProcess;
using harness::Join;
using harness::Package;

// Failure messages go to a narrow stream, so a wide string passes through gtest's printer before
// it is shown.
std::string Show(const std::wstring& wide) { return testing::PrintToString(harness::ToText(wide)); }

// One finished run of the check, kept in three forms: raw output and exit code, decoded text, and
// parsed JSON. `json` is empty when the output did not parse, so a test asserts on it before
// dereferencing it.
struct CheckRun {
    harness::CapturedRun captured;
    std::wstring text;               // the output, decoded
    std::optional<json::Value> json;
};

// Runs the check at `check` with `arguments` after its name, word for word.
CheckRun RunCheck(const std::wstring& check, const std::wstring& arguments) {
    CheckRun run;
    // The program path is quoted because test folders such as "Other Pkg" contain spaces.
    // `arguments` is appended untouched, so the caller does its own quoting and can pass odd
    // backslashes and quotes on purpose.
    run.captured = harness::RunCaptured(check, L"\"" + check + L"\" " + arguments);
    run.text = harness::FromUtf8(run.captured.output);
    run.json = json::Parse(run.captured.output);
    return run;
}

std::wstring Wide(const json::Value& value) { return harness::ToWide(value.string); }

// A path as a started program sees it: absolute, separators tidied.
std::wstring Normalised(const std::wstring& path) {
    wchar_t full[MAX_PATH * 2];
    // This works on the string alone, so the file need not exist. On success the length leaves out
    // the terminating null, which is why it can serve as the string's length.
    const DWORD length = GetFullPathNameW(path.c_str(), MAX_PATH * 2, full, nullptr);
    return std::wstring(full, length);
}

// The check installed beside a package's tool.
std::wstring InstallCheckBeside(const Package& package) {
    // Cutting at the last backslash leaves the tool's folder: ...\App\tool\Relauncher.exe becomes
    // ...\App\tool. The place matters, because without --tool the check looks for the tool beside
    // itself.
    const std::wstring check = Join(package.tool.substr(0, package.tool.find_last_of(L'\\')), L"RelauncherCheck.exe");
    harness::InstallProgram(harness::BuiltProgram(L"RelauncherCheck.exe"), check);
    return check;
}

// gtest builds a new fixture object for each test, so each test works with its own `temp_` and
// sees no package of another.
class RelauncherCheck : public testing::Test {
protected:
    harness::TempDirectory temp_{L"check"};
};

// Where the check reports the root and the launcher, the real tool opens them.
TEST_F(RelauncherCheck, ReportsTheRootAndLauncherTheToolThenOpens) {
    // Adjacent literals are joined at compile time, so the macro has to expand to a string
    // literal. The backslash makes the path the root of the drive; a bare drive letter and colon
    // would mean the current directory on that drive.
    const std::wstring drive = RELAUNCHER_TEST_DRIVE L"\\";
    ASSERT_NE(GetDriveTypeW(drive.c_str()), static_cast<UINT>(DRIVE_NO_ROOT_DIR))
        << "drive " << Show(drive) << " is not mapped: run the tests through scripts/test.sh";
    // One layout to try. `toolInRoot` is relative to `root`, and the launcher is expected directly
    // in `root`.
    struct Placement {
        const char* name;
        std::wstring root;
        std::wstring toolInRoot;
        bool checkElsewhere;   // given the tool by --tool
    };
    // In the usual layout the tool's folder lies two levels below the root, so App\tool leads back
    // to it. With A\Relauncher.exe there is just one level to climb before the drive ends, and the
    // launcher must still be found at the drive root.
    const Placement placements[] = {
        {"normal", Join(temp_.path(), L"Pkg \u00e9"), L"App\\tool\\Relauncher.exe", false},
        {"drive root", drive, L"App\\tool\\Relauncher.exe", false},
        {"higher than two levels", drive, L"A\\Relauncher.exe", false},
        {"by --tool", Join(temp_.path(), L"Other Pkg"), L"App\\tool\\Relauncher.exe", true},
    };
    for (const Placement& placement : placements) {
        SCOPED_TRACE(placement.name);
        const Package package = harness::InstallPackage(placement.root, placement.toolInRoot);
        std::wstring check;
        std::wstring arguments = L"--json";
        if (placement.checkElsewhere) {
            // No tool lies in this folder, so the check can learn of the package from --tool
            // alone.
            check = Join(temp_.path(), L"Elsewhere\\RelauncherCheck.exe");
            harness::InstallProgram(harness::BuiltProgram(L"RelauncherCheck.exe"), check);
            arguments += L" --tool \"" + package.tool + L"\"";
        } else {
            check = InstallCheckBeside(package);
        }
        const CheckRun run = RunCheck(check, arguments);
        EXPECT_EQ(run.captured.exitCode, 0u) << run.captured.error;
        ASSERT_TRUE(run.json) << run.captured.output;
        const json::Value& report = *run.json;
        EXPECT_EQ(Wide(report["tool"]), package.tool);
        EXPECT_TRUE(report["launcherExists"].boolean);

        const harness::ToolRun tool = harness::RunTool(package, L"Relauncher.exe");
        // Exactly one launch, asserted because the lines below index the first record.
        ASSERT_EQ(tool.launches.size(), 1u);
        // The root is compared as reported, without tidying: it must equal the working directory
        // the launcher really got. Just the launcher's path below is normalised first.
        EXPECT_EQ(Wide(report["packageRoot"]), tool.launches[0].workingDirectory);
        EXPECT_EQ(Normalised(Wide(report["launcher"])), tool.launches[0].modulePath);

        // Two placements share the drive root, so what one leaves there would be present for the
        // next. The records, tool and check go after each round.
        harness::RemoveLaunchRecords(package.root);
        DeleteFileW(package.tool.c_str());
        DeleteFileW(check.c_str());
        // The other roots lie under `temp_` and serve one placement each, so their launchers may
        // stay.
        if (placement.root == drive) DeleteFileW(package.launcher.c_str());
    }
}

TEST_F(RelauncherCheck, ListsTheLaunchersTheToolWaitsForAndNotTheirLookAlikes) {
    const Package package = harness::InstallPackage(Join(temp_.path(), L"Pkg"));
    const std::wstring check = InstallCheckBeside(package);
    // A launcher of the same file name outside the package must count too. The non-ASCII folder
    // also shows that the path survives the UTF-8 output.
    const std::wstring otherPath = Join(temp_.path(), L"Other \u540d\\Tarnquill.exe");
    ChildProcess other = harness::InstallAndStartHeldLauncher(otherPath);
    // The decoys contain the launcher's whole name, one at the end and one at the start, so
    // matching by suffix or by prefix would list one of them.
    ChildProcess lookAlike = harness::InstallAndStartHeldLauncher(Join(temp_.path(), L"Decoy\\XTarnquill.exe"));
    ChildProcess backup = harness::InstallAndStartHeldLauncher(Join(temp_.path(), L"Decoy\\Tarnquill.exe.bak"));
    // The decoys must really be running, or their absence from the list would prove nothing.
    ASSERT_TRUE(other.started() && lookAlike.started() && backup.started());

    const CheckRun waiting = RunCheck(check, L"--json");
    // The exit code carries the verdict: 1 when the tool would wait, 0 when it would launch at
    // once, 2 when it would launch nothing.
    EXPECT_EQ(waiting.captured.exitCode, 1u);
    ASSERT_TRUE(waiting.json) << waiting.captured.output;
    const std::vector<json::Value>& listed = (*waiting.json)["waitingFor"].array;
    ASSERT_EQ(listed.size(), 1u) << waiting.captured.output;
    EXPECT_EQ(listed[0]["id"].number, other.id());
    EXPECT_EQ(Wide(listed[0]["name"]), L"Tarnquill.exe");
    EXPECT_EQ(Wide(listed[0]["path"]), otherPath);
    EXPECT_TRUE(listed[0]["opensToWait"].boolean);
    // The launcher runs as this test's user: DOMAIN\name, the name whole and
    // nothing after it.
    wchar_t user[256];
    // In: the buffer's size in characters. Out: the length including the terminating null, so the
    // name is read below as a null-terminated string and not by this count.
    DWORD userLength = 256;
    ASSERT_TRUE(GetUserNameW(user, &userLength));
    const std::wstring reported = Wide(listed[0]["user"]);
    const std::wstring name = L"\\" + std::wstring(user);
    // Compares the tail. For HOST\me, `name` is \me, 3 characters, and the comparison starts at 7
    // - 3 = 4. The strict > demands something before the backslash, and any character after the
    // name shifts the tail and fails.
    EXPECT_TRUE(reported.size() > name.size() && reported.compare(reported.size() - name.size(), name.size(), name) == 0)
        << Show(reported);
    EXPECT_EQ(Wide((*waiting.json)["verdict"]), L"waits");

    const CheckRun text = RunCheck(check, L"");
    EXPECT_EQ(text.captured.exitCode, 1u);
    EXPECT_NE(text.text.find(L"process " + std::to_wstring(other.id()) + L"  Tarnquill.exe"), std::wstring::npos)
        << Show(text.text);
    EXPECT_NE(text.text.find(otherPath), std::wstring::npos) << Show(text.text);
    // Searches for the parts that just the decoys have, since Tarnquill.exe itself is rightly in
    // the text.
    EXPECT_EQ(text.text.find(L"XTarnquill"), std::wstring::npos);
    EXPECT_EQ(text.text.find(L".bak"), std::wstring::npos);

    // Only the real launcher is ended. The decoys are left alone, so exit code 0 below also shows
    // that they do not make the tool wait.
    other.Terminate();
    const CheckRun free = RunCheck(check, L"--json");
    EXPECT_EQ(free.captured.exitCode, 0u);
    ASSERT_TRUE(free.json);
    EXPECT_TRUE((*free.json)["waitingFor"].array.empty());
}

// Every fact of the JSON form stands in the text form too.
TEST_F(RelauncherCheck, ItsJsonHoldsTheFactsOfItsText) {
    const Package package = harness::InstallPackage(Join(temp_.path(), L"P\u00e4ck"));
    const std::wstring check = InstallCheckBeside(package);
    ChildProcess other = harness::InstallAndStartHeldLauncher(Join(temp_.path(), L"Other\\Tarnquill.exe"));
    ASSERT_TRUE(other.started());
    // Everything after the -- is preview input, not options of the check. The line holds two
    // classic traps: a backslash right before a closing quote, and a path with a space but no
    // quotes.
    const std::wstring arguments = L"-- --reopen \"C:\\My Docs\\\" \u00e9t\u00e9 C:\\Program Files\\x";

    const CheckRun json = RunCheck(check, L"--json " + arguments);
    // The second run differs just by the missing --json, and `other` is held through both, so the
    // two forms describe the same state.
    const CheckRun text = RunCheck(check, arguments);
    ASSERT_TRUE(json.json) << json.captured.output;
    const json::Value& report = *json.json;
    EXPECT_EQ(json.captured.exitCode, text.captured.exitCode);
    EXPECT_EQ(report["exitCode"].number, 1);
    // What the tool would hand the shell: the folder's trailing backslash after
    // its closing quote, the unquoted path cut in two.
    EXPECT_EQ(Wide(report["preview"]["parameters"]),
              L"--reopen \"C:\\My Docs\"\\ \u00e9t\u00e9 C:\\Program Files\\x");

    // Most facts end in a line break, so a value in the text that goes on longer than the JSON's
    // does not match.
    std::vector<std::wstring> facts = {Wide(report["tool"]) + L"\r\n", Wide(report["packageRoot"]) + L"\r\n",
                                       Wide(report["launcher"]) + L" (there)",
                                       Wide(report["preview"]["parameters"]) + L"\r\n", L"(exit code 1)"};
    for (const json::Value& process : report["waitingFor"].array) {
        // The cast hands to_wstring an integer: process 1234 is sought as "1234", where a
        // floating-point value would print as "1234.000000".
        facts.push_back(L"process " + std::to_wstring(static_cast<DWORD>(process["id"].number)) + L"  " +
                        Wide(process["name"]) + L"\r\n");
        facts.push_back(Wide(process["path"]) + L"\r\n");
        facts.push_back(Wide(process["user"]) + L"\r\n");
        facts.push_back(L"session:       " + std::to_wstring(static_cast<DWORD>(process["session"].number)));
    }
    const std::vector<json::Value>& received = report["preview"]["arguments"].array;
    ASSERT_EQ(received.size(), 5u);
    for (std::size_t i = 0; i < received.size(); ++i) {
        // The text numbers arguments from 1, so index 0 is sought as "  1  --reopen".
        facts.push_back(L"  " + std::to_wstring(i + 1) + L"  " + Wide(received[i]) + L"\r\n");
    }
    // The backslash before a quote, and the unquoted path.
    ASSERT_EQ(report["preview"]["notes"].array.size(), 2u);
    for (const json::Value& note : report["preview"]["notes"].array) {
        facts.push_back(L"Note: " + Wide(note) + L"\r\n");
    }
    // EXPECT rather than ASSERT, so one run names every fact the text lacks.
    for (const std::wstring& fact : facts) {
        EXPECT_NE(text.text.find(fact), std::wstring::npos) << Show(fact) << "\n" << Show(text.text);
    }
}

TEST_F(RelauncherCheck, RefusesBadInputWithOneLineAndTheRightExitCode) {
    const Package package = harness::InstallPackage(Join(temp_.path(), L"Pkg"));
    const std::wstring check = InstallCheckBeside(package);
    const std::wstring lonely = Join(temp_.path(), L"Lonely\\RelauncherCheck.exe");
    harness::InstallProgram(harness::BuiltProgram(L"RelauncherCheck.exe"), lonely);
    // One bad call. `says` is a fragment that must occur in the error, not the whole message.
    struct Case {
        const char* what;
        std::wstring check;
        std::wstring arguments;
        DWORD exitCode;
        const char* says;
    };
    // Exit code 2 stands for a tool that cannot be used, 64 for a command line that cannot be
    // understood.
    const Case cases[] = {
        {"a --tool file that does not exist", check, L"--tool \"" + Join(temp_.path(), L"none.exe") + L"\"", 2,
         "no such file"},
        {"a --tool in a folder that does not exist", check,
         L"--tool \"" + Join(temp_.path(), L"Nowhere\\none.exe") + L"\"", 2, "no such file"},
        {"a --tool that is a directory", check, L"--tool \"" + package.root + L"\"", 2, "a directory"},
        {"a --tool that is another program", check, L"--tool \"" + package.launcher + L"\"", 2,
         "not a Relauncher.exe"},
        // GetFileAttributesW fails with ERROR_INVALID_NAME: no answer to
        // whether it is there, and said as such.
        {"a --tool whose name Windows refuses", check, L"--tool \"" + Join(temp_.path(), L"a<b>.exe") + L"\"", 2,
         "cannot be examined (error 123)"},
        {"no tool beside it", lonely, L"", 2, "no such file"},
        {"an unknown option", check, L"--verbose", 64, "unknown option"},
        {"--tool without a path", check, L"--json --tool", 64, "--tool needs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CheckRun run = RunCheck(c.check, c.arguments);
        EXPECT_EQ(run.captured.exitCode, c.exitCode);
        // Errors go to the error stream alone, even with --json, so a reader of the output never
        // gets half a report.
        EXPECT_TRUE(run.captured.output.empty()) << run.captured.output;
        const std::string& error = run.captured.error;
        ASSERT_FALSE(error.empty());
        // rfind with position 0 can match only at the very start, which makes it a prefix test.
        EXPECT_EQ(error.rfind("RelauncherCheck: ", 0), 0u) << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        const std::size_t lineEnd = error.find("\r\n");
        // For code 2 the first line break must be the last two bytes; for 64 the usage must follow
        // it. A message with no line break fails both: npos + 2 wraps to 1, and a search from npos
        // finds nothing.
        if (c.exitCode == 2) {
            EXPECT_EQ(lineEnd + 2, error.size()) << "not one line: " << error;
        } else {
            EXPECT_NE(error.find("usage: RelauncherCheck.exe", lineEnd), std::string::npos) << error;
        }
    }
}

TEST_F(RelauncherCheck, SaysTheToolWouldOpenNothingWithoutALauncher) {
    const Package package = harness::InstallPackage(Join(temp_.path(), L"Pkg"), L"App\\tool\\Relauncher.exe",
                                                    /*withLauncher=*/false);
    const std::wstring check = InstallCheckBeside(package);
    const CheckRun json = RunCheck(check, L"--json");
    // Code 2 again, but here the tool itself is fine, so a full report is printed, unlike the
    // refusals of bad input.
    EXPECT_EQ(json.captured.exitCode, 2u);
    ASSERT_TRUE(json.json);
    EXPECT_FALSE((*json.json)["launcherExists"].boolean);
    EXPECT_EQ(Wide((*json.json)["verdict"]), L"no-launch");
    const CheckRun text = RunCheck(check, L"");
    EXPECT_EQ(text.captured.exitCode, 2u);
    EXPECT_NE(text.text.find(L"MISSING"), std::wstring::npos) << Show(text.text);
}

}  // namespace
