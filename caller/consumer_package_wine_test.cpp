// The application built against the release's CMake package (caller/consumer,
// built by check-consumer.sh), under Wine: its programs, placed by
// relauncher_add_programs, are this build's, and it restarts itself through
// them once, with exact arguments.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/package_harness.h"

namespace {

using harness::ArgumentsOf;
using harness::Join;
using Arguments = std::vector<std::wstring>;

// Binary mode hands over CR LF pairs and every other byte unchanged, so two programs compare equal
// only when their contents match byte for byte.
std::string Bytes(const std::wstring& path) {
    std::ifstream file(path.c_str(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

TEST(ConsumerPackage, RestartsOnceThroughTheProgramsItsBuildPlaced) {
    const char* package = std::getenv("RELAUNCHER_CONSUMER_PACKAGE");
    ASSERT_NE(package, nullptr) << "run through CTest: RELAUNCHER_CONSUMER_PACKAGE names the consumer's package";
    const std::wstring root = harness::FromUtf8(package);
    for (const wchar_t* program : {L"Relauncher.exe", L"RelauncherCheck.exe"}) {
        EXPECT_EQ(Bytes(Join(root, std::wstring(L"App\\tool\\") + program)), Bytes(harness::BuiltProgram(program)))
            << "not this build's " << testing::PrintToString(harness::ToText(program));
    }

    // A fresh start: the stand-in launcher as the package's, no records.
    harness::RemoveLaunchRecords(root);
    // The application ends at once when this marker exists, so one kept from an earlier run would
    // stop the restart. It never deletes "failed" either, which would then spoil the last check.
    DeleteFileW(Join(root, L"restarted").c_str());
    DeleteFileW(Join(root, L"failed").c_str());
    const std::wstring launcher = Join(root, L"Tarnquill.exe");
    harness::InstallProgram(harness::BuiltProgram(L"test_launcher.exe"), launcher);

    // A trailing backslash after a blank, letters outside ASCII and a tab are where quoting or a
    // code page conversion would change an argument.
    const Arguments arguments = {L"--reopen", L"C:\\My Docs\\", L"\u00e9t\u00e9 \u540d\u524d", L"a\tb"};
    harness::ChildProcess first(launcher, harness::CommandLineFor(launcher, arguments), root);
    ASSERT_TRUE(first.started());

    // The start made above leaves the first record and the restart the second.
    ASSERT_EQ(harness::WaitForRecords(root, 2, L"launch", harness::kLaunchMs).size(), 2u) << "no restart";
    // Reading again only after everything has ended lets a third launch show: the count must still
    // be exactly two.
    EXPECT_TRUE(harness::WaitUntilNothingRunsFrom(root));
    const std::vector<harness::LaunchRecord> launches = harness::ReadLaunchRecords(root);
    ASSERT_EQ(launches.size(), 2u);
    // Index 0 is the test's own start, so index 1 holds what came through the tool.
    EXPECT_EQ(ArgumentsOf(launches[1]), arguments);
    EXPECT_EQ(launches[1].workingDirectory, root);
    EXPECT_TRUE(Exists(Join(root, L"restarted")));
    EXPECT_FALSE(Exists(Join(root, L"failed")));
}

}  // namespace
