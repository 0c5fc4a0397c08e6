// Figures of Relauncher.exe under Wine, printed, never asserted.
//
//   relaunch_bench.exe latency [runs]   the time from the end of the last
//       running launcher to the start of the new one, over several runs; each
//       run ends the launcher at a different moment of the tool's pause.
//   relaunch_bench.exe probe-cost [most]   the time of one probe (snapshot and
//       walk) with 10, 50, 100 and 200 other processes running (up to `most`).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "restart/process_probe.h"
#include "testing/package_harness.h"
#include "tools/console_text.h"

namespace {

struct Spread {
    double median, max, min;
};

Spread SpreadOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.back(), values.front()};
}

int MeasureLatency(int runs) {
    harness::TempDirectory temp(L"relauncher-bench");
    const harness::Package package = harness::InstallPackage(temp.path() + L"\\Package");
    const std::wstring& root = package.root;

    std::vector<double> latencies;
    for (int run = 0; run < runs; ++run) {
        harness::RemoveLaunchRecords(root);
        harness::ChildProcess old = harness::StartHeldLauncher(package.launcher);
        harness::ChildProcess relauncher(package.tool, L"Relauncher.exe --bench " + std::to_wstring(run),
                                         temp.path());
        // 1.5 s plus a different fraction of the one-second pause on each run.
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

    const Spread spread = SpreadOf(latencies);
    char summary[160];
    std::snprintf(summary, sizeof summary,
                  "relaunch latency over %zu runs: median %.1f ms, max %.1f ms, min %.1f ms",
                  latencies.size(), spread.median, spread.max, spread.min);
    Say(summary);
    return 0;
}

int MeasureProbeCost(std::size_t most) {
    constexpr int kProbes = 50;
    harness::TempDirectory temp(L"relauncher-probe-cost");
    const std::wstring idle = temp.path() + L"\\idle.exe";
    harness::InstallProgram(harness::BuiltProgram(L"test_launcher.exe"), idle);

    std::vector<harness::ChildProcess> others;
    for (const std::size_t count : {10u, 50u, 100u, 200u}) {
        if (count > most) break;
        while (others.size() < count) {
            others.push_back(harness::StartHeldLauncher(idle));
            if (!others.back().started()) {
                Say("could not start " + std::to_string(count) + " processes");
                return 1;
            }
        }
        IsImageRunning(u"Tarnquill.exe");   // bound and warm
        std::vector<double> times;
        for (int i = 0; i < kProbes; ++i) {
            const std::int64_t start = harness::PerformanceTicks();
            IsImageRunning(u"Tarnquill.exe");
            times.push_back(harness::TicksToMilliseconds(harness::PerformanceTicks() - start));
        }
        const Spread spread = SpreadOf(times);
        char line[160];
        std::snprintf(line, sizeof line,
                      "one probe with %3zu other processes: median %6.2f ms, max %6.2f ms (%d probes)",
                      count, spread.median, spread.max, kProbes);
        Say(line);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "latency";
    if (mode == "latency") return MeasureLatency(argc > 2 ? std::max(1, std::atoi(argv[2])) : 20);
    if (mode == "probe-cost") {
        return MeasureProbeCost(argc > 2 ? static_cast<std::size_t>(std::max(10, std::atoi(argv[2]))) : 200u);
    }
    Say("usage: relaunch_bench.exe latency [runs] | probe-cost [most processes]");
    return 2;
}
