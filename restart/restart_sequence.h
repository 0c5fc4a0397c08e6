#pragma once
// The life of a run: wait until the launcher is gone, build its parameters and
// location, ask the shell to open it, end.

#include <cstdint>

#include "restart/launch_request.h"
#include "text/text.h"

inline constexpr std::uint32_t kPollIntervalMs = 1000;
inline constexpr int kShowNormal = 1;   // SW_SHOWNORMAL

// Probes at once, and again after each pause for as long as a launcher runs.
// A pause lasts one poll interval, or less when every launcher the probe saw
// has ended before: then the next probe follows at once.
void WaitForLauncherExit();

// One "open" request to the shell, made in a COM apartment entered for it and
// left after it; parameters are left out when empty.
void SendLaunchRequest(const Text& launcherPath, const Text& parameters, const Text& packageRoot);

// Wait, build, launch: everything but the end.
void RestartLauncher();

// The program: DLLs from the system folder only, RestartLauncher, then the
// end, with exit code 0 whatever happened.
[[noreturn]] void RunRelauncher();
