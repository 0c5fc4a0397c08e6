#include "restart/restart_sequence.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "restart/process_probe.h"
#include "restart/system_dlls.h"

namespace {

bool AnyListed(const ProcessIds& ids, const ProcessIds& listed) {
    return std::any_of(ids.begin(), ids.end(), [&](std::uint32_t id) {
        return std::find(listed.begin(), listed.end(), id) != listed.end();
    });
}

// Waits until every process of `ids` has ended, for one poll interval at most,
// and answers whether they all ended. Where they cannot all be watched (one is
// gone already or not ours to open, or more run than one wait can hold), or
// the wait fails, it sleeps the interval instead. No handle outlives the call.
bool PauseUntilEnded(const ProcessIds& ids) {
    if (ids.size() <= platform::kMaxWaitHandles) {
        std::vector<platform::UniqueHandle> owners;
        std::vector<platform::Handle> handles;
        for (const std::uint32_t id : ids) {
            platform::UniqueHandle process = platform::OpenProcessToWait(id);
            if (!process) break;
            handles.push_back(process.get());
            owners.push_back(std::move(process));
        }
        if (owners.size() == ids.size()) {
            switch (platform::WaitForAll(handles, kPollIntervalMs)) {
                case platform::WaitOutcome::AllEnded: return true;
                case platform::WaitOutcome::TimedOut: return false;
                case platform::WaitOutcome::Failed: break;
            }
        }
    }
    platform::Sleep(kPollIntervalMs);
    return false;
}

}  // namespace

void WaitForLauncherExit() {
    ProcessIds running;
    ProcessIds ended;   // launchers the last pause saw end, as long as any is listed
    while (IsImageRunning(kLauncherImageName, &running)) {
        // A process that has ended can stay listed for a while, and its id can
        // pass to a new launcher: waiting on it again would return at once and
        // spin. So while any of them is listed, pause the plain way.
        if (AnyListed(ended, running)) {
            platform::Sleep(kPollIntervalMs);
            continue;
        }
        ended.clear();
        if (PauseUntilEnded(running)) ended = running;
    }
}

void SendLaunchRequest(const Text& launcherPath, const Text& parameters, const Text& packageRoot) {
    // The shell may hand the request to extensions that need COM in a
    // single-threaded apartment. Entered only now, after the wait: a thread of
    // such an apartment that blocks for minutes without pumping messages can
    // hold up other programs' broadcasts. Without COM the request still goes.
    const platform::ComApartment apartment =
        platform::EnterComApartment(platform::kApartmentThreaded | platform::kDisableOle1Dde);
    // This thread has no message loop and the process ends right after: the
    // shell must finish the request before it returns, and show no error box.
    platform::SendShellRequest(u"open", launcherPath, parameters.empty() ? nullptr : &parameters,
                               packageRoot, kShowNormal, platform::kShellNoAsync | platform::kShellNoUi);
}   // the apartment is left here, before the end

void RestartLauncher() {
    WaitForLauncherExit();

    const Text parameters = BuildParameterString(platform::CommandLine());
    const std::optional<Text> ownPath = OwnExecutablePath();
    if (!ownPath) return;   // no sure root: opening a guess could start another program
    const Text packageRoot = PackageRoot(*ownPath);

    // The application that started this tool may have let it take the
    // foreground; the launcher it opens, and the application the launcher
    // starts, need that right to come to the front. Windows keeps the rule:
    // the right is gone once the user has turned to another program.
    platform::AllowAnyProcessToSetForeground();
    SendLaunchRequest(LauncherPath(packageRoot), parameters, packageRoot);
}

void RunRelauncher() {
    try {
        RestrictDllSearchToSystemFolder();
        RestartLauncher();
    } catch (...) {
        // Nothing is reported, whatever went wrong (memory, in practice).
    }
    platform::ExitProcess(0);
}
