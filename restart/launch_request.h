#pragma once
// What the launch request is made of: the launcher's parameters, built from
// the tool's own command line, and its location, found from the tool's own
// path. Shared with RelauncherCheck, which shows them.

#include <cstdint>
#include <optional>

#include "text/text.h"

inline constexpr char16_t kLauncherImageName[] = u"Tarnquill.exe";
inline constexpr char16_t kLauncherPathSuffix[] = u"\\Tarnquill.exe";
inline constexpr std::uint32_t kFirstPathCapacity = 261;
inline constexpr std::uint32_t kLongestPathCapacity = 32768;   // any Windows path and its U+0000

// The arguments of the raw command line, each quoted so that it reaches the
// launcher as one argument, joined by single spaces.
Text BuildParameterString(TextView commandLine);

// The running executable's full path; none when it cannot be read whole.
std::optional<Text> OwnExecutablePath();

// The package root: three directory levels above the tool's own path.
Text PackageRoot(TextView ownPath);

Text LauncherPath(TextView packageRoot);
