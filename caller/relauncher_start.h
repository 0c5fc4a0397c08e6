// relauncher_start.h: starts Relauncher.exe from the application that must
// restart. One header, C++17, Win32 only. MIT licence; see LICENSE.txt.
//
// Usage, where the application lives in <root>\App\ and the tool in
// <root>\App\tool\:
//
//     #include "relauncher_start.h"
//
//     const relauncher::StartResult started = relauncher::StartRelauncher(
//         appDirectory + L"tool\\Relauncher.exe", {L"--reopen", L"C:\\My Docs\\"});
//     switch (started.outcome) {
//         case relauncher::StartOutcome::StartedOutsideJob:
//             break;   // the restart will come: end the application now
//         case relauncher::StartOutcome::StartedInsideJob:
//             break;   // it comes unless the application's job ends its
//                      // processes when it closes: see the guide
//         case relauncher::StartOutcome::ArgumentNotPassable:
//         case relauncher::StartOutcome::NotStarted:
//             break;   // nothing was started: stay open and say so
//     }
//
// Relauncher.exe waits until no Tarnquill.exe runs, then opens the package's
// launcher with these arguments. The application ends itself after a start;
// nothing here waits for the tool or stops anything.
//
// The foreground: Windows lets a program bring its window to the front only
// if the foreground's program allows it. So after a start the tool is allowed
// to (AllowSetForegroundWindow), and it passes that on to the launcher it
// opens. Windows refuses the grant to an application that is not in the
// foreground, or has lost it to the user's input elsewhere: then the restarted
// application comes up behind, as the user would expect.
//
// Jobs: an application often runs inside a Windows job object (terminals,
// launchers, sandboxes and supervisors put their children in one). A job that
// ends its processes when it closes (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) would
// end a tool started inside it together with the application, and no restart
// would come. So the tool is started with CREATE_BREAKAWAY_FROM_JOB; where the
// job forbids leaving it, the start is made the plain way, inside the job, and
// the result says so. It says so too where Windows cannot tell whether the
// tool runs in a job: a start that left the application's job may still run
// in one above it, as a breakaway leaves the chain of nested jobs only up to
// the first that forbids it.
#pragma once

#include <windows.h>

#ifdef _MSC_VER
#pragma comment(lib, "user32.lib")   // AllowSetForegroundWindow
#endif

#include <cstddef>
#include <string>
#include <vector>

namespace relauncher {

enum class StartOutcome {
    // Started, and in no job: it outlives the application whatever happens to
    // the application's job.
    StartedOutsideJob,
    // Started, inside a job (the application's, which forbids leaving it, or
    // one above it), or where it cannot be told whether it runs in one. If
    // that job ends its processes when it closes, the tool ends with the
    // application and no restart comes.
    StartedInsideJob,
    // Nothing started: an argument is empty or holds a double quote, which
    // the tool cannot pass on (StartResult::argument says which).
    ArgumentNotPassable,
    // Nothing started: the system refused the start (StartResult::error).
    NotStarted,
};

struct [[nodiscard]] StartResult {
    StartOutcome outcome = StartOutcome::NotStarted;
    // ArgumentNotPassable: the index of the first argument that cannot be passed.
    std::size_t argument = 0;
    // NotStarted: the system's error code, as GetLastError gave it.
    DWORD error = 0;
    // Started: whether Windows let the tool take the foreground, and so the
    // launcher after it. False when the application is not in the foreground
    // (or is a console program); that is no error, and the restart comes.
    bool foregroundAllowed = false;

    bool started() const noexcept {
        return outcome == StartOutcome::StartedOutsideJob || outcome == StartOutcome::StartedInsideJob;
    }
};

namespace detail {

// The tool reads its command line by its own rules: a double-quoted run keeps
// blanks, backslashes and any Unicode text, and there is no escape for a quote.
// So every argument goes in quotes, and one with a quote, or an empty one
// (whose quotes the tool skips), cannot be passed at all.
inline bool Passable(const std::wstring& argument) noexcept {
    return !argument.empty() && argument.find(L'"') == std::wstring::npos;
}

inline std::wstring CommandLine(const std::wstring& relauncherPath,
                                const std::vector<std::wstring>& arguments) {
    std::wstring line;
    line += L'"';
    line += relauncherPath;
    line += L'"';
    for (const std::wstring& argument : arguments) {
        line += L" \"";
        line += argument;
        line += L'"';
    }
    return line;
}

// CreateProcessW with the tool's own path as the program (no search along
// PATH), no inherited handles, and the caller's working directory. Its own
// copy of the command line, which CreateProcessW may write to. The thread's
// handle is closed at once; the process's goes to the caller.
inline bool Start(const std::wstring& relauncherPath, std::wstring commandLine, DWORD flags,
                  HANDLE* process, DWORD& error) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(relauncherPath.c_str(), &commandLine[0], nullptr, nullptr, FALSE, flags,
                        nullptr, nullptr, &startup, &info)) {
        error = GetLastError();
        return false;
    }
    CloseHandle(info.hThread);
    *process = info.hProcess;
    return true;
}

// Whether the started tool runs in any job. When IsProcessInJob cannot tell,
// the answer is inside: even a start that left the application's job may
// still run in a job above it, and inside is the answer that has the
// application warn its user.
inline StartOutcome Placement(HANDLE process) noexcept {
    BOOL inJob = FALSE;
    if (!IsProcessInJob(process, nullptr, &inJob)) return StartOutcome::StartedInsideJob;
    return inJob ? StartOutcome::StartedInsideJob : StartOutcome::StartedOutsideJob;
}

}  // namespace detail

// Starts the tool at `relauncherPath` with `arguments`, each of which the
// package launcher will receive as exactly one argument. Returns at once; on
// every path no handle is left open and either one tool runs or none.
[[nodiscard]] inline StartResult StartRelauncher(const std::wstring& relauncherPath,
                                                 const std::vector<std::wstring>& arguments) noexcept {
    StartResult result;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (!detail::Passable(arguments[i])) {
            result.outcome = StartOutcome::ArgumentNotPassable;
            result.argument = i;
            return result;
        }
    }
    try {
        const std::wstring commandLine = detail::CommandLine(relauncherPath, arguments);
        HANDLE process = nullptr;
        // A job that forbids leaving it refuses the first start with
        // ERROR_ACCESS_DENIED; then start inside it. Any other refusal
        // would come again, so it is the answer.
        if (!detail::Start(relauncherPath, commandLine, CREATE_BREAKAWAY_FROM_JOB, &process,
                           result.error)) {
            if (result.error != ERROR_ACCESS_DENIED) return result;
            if (!detail::Start(relauncherPath, commandLine, 0, &process, result.error)) return result;
        }
        result.outcome = detail::Placement(process);
        result.error = 0;
        result.foregroundAllowed = AllowSetForegroundWindow(GetProcessId(process)) != FALSE;
        CloseHandle(process);
    } catch (...) {
        // Only building or copying the command line can throw (out of
        // memory), always before a start: nothing runs then.
        result.outcome = StartOutcome::NotStarted;
        result.error = ERROR_NOT_ENOUGH_MEMORY;
    }
    return result;
}

}  // namespace relauncher
