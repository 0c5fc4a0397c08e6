// The platform layer on the real Win32 API, under Wine.
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "restart/process_probe.h"
#include "restart/restart_sequence.h"

namespace {

std::wstring FullModulePath() {
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

Text AsText(const std::wstring& wide) { return Text(wide.begin(), wide.end()); }

TEST(WindowsPlatform, ModuleFileNameFillsTheBufferWhenThePathIsCutShort) {
    const Text full = AsText(FullModulePath());
    ASSERT_GT(full.size(), 8u);
    EXPECT_EQ(platform::ModuleFileName(8).size(), 8u);
    EXPECT_EQ(platform::ModuleFileName(static_cast<std::uint32_t>(full.size())).size(), full.size());
    EXPECT_EQ(platform::ModuleFileName(static_cast<std::uint32_t>(full.size() + 1)), full);
    EXPECT_EQ(OwnExecutablePath(), full);
}

TEST(WindowsPlatform, CommandLineIsTheProcessesRawLine) {
    const std::wstring raw = GetCommandLineW();
    EXPECT_EQ(platform::CommandLine(), AsText(raw));
}

TEST(WindowsPlatform, BindsTheSnapshotFunctionsOfTheLoadedKernel32) {
    SnapshotBinding binding;
    IsImageRunning(u"Tarnquill.exe", binding);
    EXPECT_TRUE(binding.bound);
    EXPECT_NE(binding.createSnapshot, nullptr);
    EXPECT_NE(binding.firstProcess, nullptr);
    EXPECT_NE(binding.nextProcess, nullptr);
}

TEST(WindowsPlatform, TheSnapshotListsThisProcessByItsFileName) {
    SnapshotBinding binding;
    IsImageRunning(u"", binding);
    platform::UniqueHandle snapshot = platform::CreateProcessSnapshot(binding.createSnapshot);
    ASSERT_TRUE(snapshot);
    const std::wstring full = FullModulePath();
    const Text ownName = AsText(full.substr(full.find_last_of(L'\\') + 1));
    bool seen = false;
    platform::ProcessEntry entry{};
    for (bool more = platform::FirstProcess(binding.firstProcess, snapshot.get(), entry); more;
         more = platform::NextProcess(binding.nextProcess, snapshot.get(), entry)) {
        if (entry.processId == platform::CurrentProcessId()) {
            seen = Text(entry.exeFile) == ownName;
        }
    }
    EXPECT_TRUE(seen);
}

TEST(WindowsPlatform, UniqueHandleClosesOnceWhenItsOwnerGoes) {
    const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    DWORD flags = 0;
    {
        platform::UniqueHandle owner(event);
        platform::UniqueHandle moved(std::move(owner));
        EXPECT_FALSE(owner);
        EXPECT_TRUE(GetHandleInformation(event, &flags));
    }
    EXPECT_FALSE(GetHandleInformation(event, &flags));
}

}  // namespace
