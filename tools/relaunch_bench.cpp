// Relaunch latency: the time from the end of the last running launcher to the
// start of the new one, over several runs. The end is placed at a different
// moment of the tool's one-second poll on each run.
//
//   relaunch_bench.exe [runs]
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "testing/package_harness.h"
#include "tools/console_text.h"

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    harness::TempDirectory temp(L"relauncher-bench");
    const harness::Package package = harness::InstallPackage(temp.path() + L"\\Package");
    const std::wstring& root = package.root;

    std::vector<double> latencies;
    for (int run = 0; run < runs; ++run) {
        harness::RemoveLaunchRecords(root);
        harness::ChildProcess old = harness::StartHeldLauncher(package.launcher);
        harness::ChildProcess relauncher(package.tool, L"Relauncher.exe --bench " + std::to_wstring(run),
                                         temp.path());
        // 1.5 s plus a different fraction of the poll interval on each run.
        Sleep(1500 + static_cast<DWORD>(run * 1000 / runs));
        old.Terminate();
        const std::int64_t ended = harness::PerformanceTicks();
        const std::optional<harness::LaunchRecord> launch = harness::WaitForLaunchRecord(root, 15000);
        relauncher.WaitForExit(15000);
        if (!launch) {
            Say("run " + std::to_string(run + 1) + ": no launch within 15 s");
            return 1;
        }
        latencies.push_back(harness::TicksToMilliseconds(launch->startTicks - ended));
        char line[96];
        std::snprintf(line, sizeof line, "run %2d: relaunched %6.1f ms after the last launcher ended",
                      run + 1, latencies.back());
        Say(line);
    }

    std::vector<double> sorted = latencies;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    const double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    char summary[160];
    std::snprintf(summary, sizeof summary,
                  "relaunch latency over %zu runs: median %.1f ms, max %.1f ms, min %.1f ms "
                  "(design bound: one 1000 ms poll interval plus one snapshot and the start)",
                  n, median, sorted.back(), sorted.front());
    Say(summary);
    return 0;
}
