#include "restart/launch_request.h"

#include <algorithm>

#include "platform/platform.h"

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
