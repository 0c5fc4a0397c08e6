// Relauncher.exe signed as the release signs it (testing/sign-test-program.sh,
// a throwaway certificate), under Wine: the platform's own WinVerifyTrust
// accepts it, finds no signature on the unsigned program and a bad digest on a
// copy with one byte changed; and the signed program still restarts a launcher.
//
// RELAUNCHER_SIGNED names the signed program. Wine does not insist that the
// certificate's root be trusted; Windows does, which is the packager's own
// certificate's business.
#include <windows.h>
#include <softpub.h>
#include <wintrust.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/package_harness.h"

namespace {

using harness::Join;

std::wstring SignedProgramPath() {
    const char* setting = std::getenv("RELAUNCHER_SIGNED");
    const std::string path = setting ? setting : "";
    return std::wstring(path.begin(), path.end());
}

// WinVerifyTrust with the generic Authenticode policy, no user interface and
// no revocation check (nothing here reaches the network).
LONG VerifyTrust(const std::wstring& path) {
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = path.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID policy = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG result = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &policy, &data);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &policy, &data);
    return result;
}

class SignedProgram : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(signed_.empty()) << "RELAUNCHER_SIGNED names no program";
        ASSERT_NE(GetFileAttributesW(signed_.c_str()), INVALID_FILE_ATTRIBUTES);
    }

    const std::wstring signed_ = SignedProgramPath();
    harness::TempDirectory temp_{L"signed"};
};

TEST_F(SignedProgram, WinVerifyTrustTellsSignedUnsignedAndChangedApart) {
    EXPECT_EQ(VerifyTrust(signed_), ERROR_SUCCESS);
    EXPECT_EQ(VerifyTrust(harness::BuiltProgram(L"Relauncher.exe")), TRUST_E_NOSIGNATURE);

    // One byte of the code, well inside the first section.
    std::ifstream in(signed_.c_str(), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 1100u);
    bytes[1100] = static_cast<char>(bytes[1100] ^ 0x5a);
    const std::wstring changed = Join(temp_.path(), L"Relauncher.exe");
    std::ofstream(changed.c_str(), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    EXPECT_EQ(VerifyTrust(changed), TRUST_E_BAD_DIGEST);
}

TEST_F(SignedProgram, StillRestartsALauncher) {
    const harness::Package package = harness::InstallPackage(Join(temp_.path(), L"Pkg"));
    ASSERT_TRUE(CopyFileW(signed_.c_str(), package.tool.c_str(), FALSE));
    harness::ChildProcess old = harness::StartHeldLauncher(package.launcher);
    ASSERT_TRUE(old.started());
    harness::ChildProcess tool(package.tool, L"Relauncher.exe --reopen \"C:\\My Docs\\\"", package.root);
    ASSERT_TRUE(tool.started());
    EXPECT_FALSE(tool.WaitForExit(harness::kStillWaitingMs)) << "the tool did not wait for the old launcher";

    old.Terminate();
    const std::optional<harness::LaunchRecord> launch = harness::WaitForLaunchRecord(package.root, harness::kLaunchMs);
    ASSERT_TRUE(launch) << "the signed tool opened no launcher";
    EXPECT_EQ(harness::ArgumentsOf(*launch), (std::vector<std::wstring>{L"--reopen", L"C:\\My Docs\\"}));
    EXPECT_TRUE(tool.WaitForExit(harness::kToolEndMs));
    EXPECT_EQ(tool.ExitCode(), 0u);
}

}  // namespace
