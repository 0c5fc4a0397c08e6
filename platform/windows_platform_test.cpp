// The platform layer on the real Win32 API, under Wine.
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <objbase.h>

#include <string>
#include <thread>
#include <vector>

#include "restart/process_probe.h"
#include "restart/restart_sequence.h"
#include "restart/system_dlls.h"
#include "testing/package_harness.h"

namespace {

using harness::ToText;

TEST(WindowsPlatform, ModuleFileNameFillsTheBufferWhenThePathIsCutShort) {
    const Text full = ToText(harness::ProgramPath());
    ASSERT_GT(full.size(), 8u);
    EXPECT_EQ(platform::ModuleFileName(8).size(), 8u);
    EXPECT_EQ(platform::ModuleFileName(static_cast<std::uint32_t>(full.size())).size(), full.size());
    EXPECT_EQ(platform::ModuleFileName(static_cast<std::uint32_t>(full.size() + 1)), full);
    EXPECT_EQ(OwnExecutablePath(), full);
}

TEST(WindowsPlatform, CommandLineIsTheProcessesRawLine) {
    const std::wstring raw = GetCommandLineW();
    EXPECT_EQ(platform::CommandLine(), ToText(raw));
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
    const Text ownName = FileNamePart(ToText(harness::ProgramPath()));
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

TEST(WindowsPlatform, WaitsForAllOpenedProcessesToEnd) {
    harness::TempDirectory dir(L"platform-wait");
    std::vector<harness::ChildProcess> children;
    for (int i = 0; i < 2; ++i) {
        children.push_back(harness::InstallAndStartHeldLauncher(dir.path() + L"\\" + std::to_wstring(i) + L"\\held.exe"));
        ASSERT_TRUE(children.back().started());
    }
    platform::UniqueHandle first = platform::OpenProcessToWait(children[0].id());
    platform::UniqueHandle second = platform::OpenProcessToWait(children[1].id());
    ASSERT_TRUE(first && second);
    const std::vector<platform::Handle> both = {first.get(), second.get()};

    EXPECT_EQ(platform::WaitForAll(both, 50), platform::WaitOutcome::TimedOut);
    children[0].Terminate();
    EXPECT_EQ(platform::WaitForAll(both, 50), platform::WaitOutcome::TimedOut) << "one still runs";
    children[1].Terminate();
    EXPECT_EQ(platform::WaitForAll(both, 5000), platform::WaitOutcome::AllEnded);
}

TEST(WindowsPlatform, WaitingFailsForWhatOneWaitCannotHold) {
    const HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(event, nullptr);
    const platform::UniqueHandle owner(event);
    EXPECT_EQ(platform::WaitForAll({event}, 0), platform::WaitOutcome::AllEnded);
    EXPECT_EQ(platform::WaitForAll({}, 0), platform::WaitOutcome::Failed);
    EXPECT_EQ(platform::WaitForAll(std::vector<platform::Handle>(platform::kMaxWaitHandles + 1, event), 0),
              platform::WaitOutcome::Failed);
    EXPECT_EQ(platform::WaitForAll({nullptr}, 0), platform::WaitOutcome::Failed);
}

TEST(WindowsPlatform, OpensNoProcessThatIsNotThere) {
    // Process ids are multiples of four: this one is never given out.
    EXPECT_FALSE(platform::OpenProcessToWait(0xFFFFFFF3u));
    EXPECT_FALSE(platform::OpenProcessToWait(0));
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

// On a thread of its own each, so that this thread's COM stays as it was.
void OnNewThread(void (*body)()) { std::thread(body).join(); }

constexpr std::uint32_t kShellApartment = platform::kApartmentThreaded | platform::kDisableOle1Dde;

TEST(WindowsPlatform, AComApartmentIsLeftOnceForEachEntryThatSucceeded) {
    // S_OK, then S_FALSE: each owner leaves once, and with the last the
    // thread is out of COM, so that entering again is a first entry.
    OnNewThread([] {
        {
            platform::ComApartment first = platform::EnterComApartment(kShellApartment);
            EXPECT_TRUE(first);
            {
                const platform::ComApartment second = platform::EnterComApartment(kShellApartment);
                EXPECT_TRUE(second);
            }
            const platform::ComApartment moved(std::move(first));
            EXPECT_FALSE(first);
            EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE) << "left too early";
            CoUninitialize();
        }
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK) << "not left";
        CoUninitialize();
    });
    // RPC_E_CHANGED_MODE on a thread in the multithreaded apartment: the
    // owner is empty and leaves nothing, so the thread stays where it was.
    OnNewThread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        {
            const platform::ComApartment refused = platform::EnterComApartment(kShellApartment);
            EXPECT_FALSE(refused);
        }
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE) << "left the apartment it never entered";
        CoUninitialize();
        CoUninitialize();
    });
}

TEST(WindowsPlatform, ASystemModuleIsLoadedFromTheSystemFolderAndFreedOnce) {
    // One that nothing else in this process loads, so that its owner's end shows.
    const wchar_t* const name = L"mlang.dll";
    ASSERT_EQ(GetModuleHandleW(name), nullptr) << "loaded already: pick another";
    const std::wstring systemFolder = harness::ToWide(platform::SystemFolder());
    ASSERT_FALSE(systemFolder.empty());
    {
        platform::UniqueModule owner = LoadSystemModule(harness::ToText(name));
        ASSERT_TRUE(owner);
        wchar_t path[MAX_PATH] = {};
        const DWORD length = GetModuleFileNameW(static_cast<HMODULE>(owner.get()), path, MAX_PATH);
        EXPECT_EQ(CompareStringOrdinal(path, static_cast<int>(length), harness::Join(systemFolder, name).c_str(), -1,
                                       TRUE),
                  CSTR_EQUAL)
            << testing::PrintToString(harness::ToText(path));
        const platform::UniqueModule moved(std::move(owner));
        EXPECT_FALSE(owner);
        EXPECT_NE(GetModuleHandleW(name), nullptr);
    }
    EXPECT_EQ(GetModuleHandleW(name), nullptr) << "not freed";
    EXPECT_FALSE(LoadSystemModule(u"no-such-module.dll"));
}

}  // namespace
