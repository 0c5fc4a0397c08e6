#include "restart/restart_sequence.h"

#include <algorithm>

#include "platform/platform.h"
#include "restart/process_probe.h"

void WaitForLauncherExit() {
    while (IsImageRunning(kLauncherImageName)) {
        platform::Sleep(kPollIntervalMs);
    }
}

Text BuildParameterString(TextView commandLine) {
    Text parameters;
    for (const Text& argument : SplitArguments(commandLine)) {
        parameters += QuoteArgument(argument);
        parameters += u' ';
    }
    return TrimBlanks(parameters);
}

std::optional<Text> OwnExecutablePath() {
    // A path that fills the buffer may have been cut short: a shorter path
    // would give a wrong package root, so grow until the path fits.
    for (std::uint32_t capacity = kFirstPathCapacity;;
         capacity = std::min(capacity * 2, kLongestPathCapacity)) {
        Text path = platform::ModuleFileName(capacity);
        if (path.empty()) return std::nullopt;
        if (path.size() < capacity) return path;
        if (capacity == kLongestPathCapacity) return std::nullopt;
    }
}

Text PackageRoot(TextView ownPath) {
    return DirectoryPart(DirectoryPart(DirectoryPart(ownPath)));
}

Text LauncherPath(TextView packageRoot) {
    return Text(packageRoot) + kLauncherPathSuffix;
}

void SendLaunchRequest(const Text& launcherPath, const Text& parameters, const Text& packageRoot) {
    platform::SendShellRequest(u"open", launcherPath, parameters.empty() ? nullptr : &parameters,
                               packageRoot, kShowNormal);
}

void RestartLauncher() {
    WaitForLauncherExit();

    const Text parameters = BuildParameterString(platform::CommandLine());
    const std::optional<Text> ownPath = OwnExecutablePath();
    if (!ownPath) return;   // no sure root: opening a guess could start another program
    const Text packageRoot = PackageRoot(*ownPath);

    SendLaunchRequest(LauncherPath(packageRoot), parameters, packageRoot);
}

void RunRelauncher() {
    try {
        RestartLauncher();
    } catch (...) {
        // Nothing is reported, whatever went wrong (memory, in practice).
    }
    platform::ExitProcess(0);
}
