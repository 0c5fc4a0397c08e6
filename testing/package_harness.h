#pragma once
// Windows-side helpers for running the real Relauncher.exe: temporary packages,
// processes started with exact raw command lines, and the launch records that
// stand-in launcher and application (test_launcher.cpp, test_application.cpp)
// leave behind. Used by the tests
// under Wine, the demonstration and the benchmark.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "text/text.h"

namespace harness {

std::wstring ToWide(TextView text);
Text ToText(const std::wstring& wide);

// The running program's full path.
std::wstring ProgramPath();

// The directory holding the running program, with a trailing backslash: the
// built programs all lie there.
std::wstring ProgramDirectory();
std::wstring BuiltProgram(const wchar_t* name);   // e.g. L"Relauncher.exe"

// `directory` and `name` with one backslash between them, also at a drive root.
std::wstring Join(const std::wstring& directory, const std::wstring& name);

// A package as the tool expects it: the stand-in launcher as <root>\Tarnquill.exe
// (unless `withLauncher` is false) and Relauncher.exe at <root>\<toolInRoot>.
struct Package {
    std::wstring root;
    std::wstring launcher;
    std::wstring tool;
};
Package InstallPackage(const std::wstring& root,
                       const std::wstring& toolInRoot = L"App\\tool\\Relauncher.exe",
                       bool withLauncher = true);

// Adds the stand-in application as <root>\App\TestApplication.exe: the
// stand-in launcher then starts it, and it restarts itself through the tool
// at <root>\App\tool\Relauncher.exe (test_application.cpp).
void InstallApplication(const Package& package);

// From now on the stand-in launcher of `package` places the application in a
// new job with these JOB_OBJECT_LIMIT_* flags, and closes the job once the
// application has ended (test_launcher.cpp).
void PlaceApplicationInJob(const Package& package, DWORD limitFlags);

// Copies a program, creating the directories on its way.
void InstallProgram(const std::wstring& from, const std::wstring& to);
void CreateDirectories(const std::wstring& path);
void RemoveTree(const std::wstring& path);

// A fresh directory under the temporary directory, removed with everything in it.
class TempDirectory {
public:
    explicit TempDirectory(const std::wstring& label);
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;
    const std::wstring& path() const { return path_; }

private:
    std::wstring path_;
};

// A process that the harness started; ended when its owner goes.
class ChildProcess {
public:
    // CreateProcessW with `program` as the application and `commandLine` as the
    // raw line it sees, word for word.
    ChildProcess(const std::wstring& program, const std::wstring& commandLine,
                 const std::wstring& workingDirectory);
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return process_ != nullptr; }
    DWORD startError() const { return startError_; }   // GetLastError of a failed start
    DWORD id() const { return id_; }
    HANDLE handle() const { return process_; }
    bool WaitForExit(DWORD milliseconds) const;
    std::optional<DWORD> ExitCode() const;   // none while it runs
    void Terminate();                        // and wait until it is gone (kToolEndMs at most)

private:
    HANDLE process_ = nullptr;
    DWORD id_ = 0;
    DWORD startError_ = ERROR_SUCCESS;
};

// A job object whose processes get these JOB_OBJECT_LIMIT_* flags. Closed
// when its owner goes, or by Close(): a job that ends its processes on close
// ends them then.
class Job {
public:
    explicit Job(DWORD limitFlags);
    ~Job();
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    bool created() const { return job_ != nullptr; }
    HANDLE handle() const { return job_; }
    // Runs a program in the job to its end; it is started suspended and
    // joins the job first, so nothing it starts escapes it. Its exit code;
    // none when it did not start, could not join, or did not end in time.
    std::optional<DWORD> Run(const std::wstring& program, const std::wstring& commandLine,
                             const std::wstring& workingDirectory, DWORD milliseconds);
    void Close();

private:
    HANDLE job_ = nullptr;
};

// The raw command line that starts `program` with `arguments`, each of which
// CommandLineToArgvW then gives back exactly.
std::wstring CommandLineFor(const std::wstring& program, const std::vector<std::wstring>& arguments);

// An old launcher: the stand-in launcher at `path`, running until ended.
ChildProcess StartHeldLauncher(const std::wstring& path);
// The same after copying the stand-in launcher to `path` (any name).
ChildProcess InstallAndStartHeldLauncher(const std::wstring& path);

struct LaunchRecord {
    std::int64_t startTicks = 0;   // QueryPerformanceCounter when it started
    std::wstring modulePath;
    std::wstring workingDirectory;
    std::wstring commandLine;
    std::vector<std::wstring> argv;   // argv[0] is the program's name
};

// The start records in `directory` (testing/start_record.h), in the order the
// programs started: those of the launcher ("launch") unless `kind` says
// otherwise ("application").
std::vector<LaunchRecord> ReadLaunchRecords(const std::wstring& directory,
                                            const wchar_t* kind = L"launch");
void RemoveLaunchRecords(const std::wstring& directory, const wchar_t* kind = L"launch");
// The texts of the notes of `kind` in `directory` (testing/start_record.h).
std::vector<std::wstring> ReadNotes(const std::wstring& directory, const wchar_t* kind);
// Waits until at least one record is in `directory`; none after the time-out.
std::optional<LaunchRecord> WaitForLaunchRecord(const std::wstring& directory, DWORD milliseconds);
// Waits until at least `count` records of `kind` are in `directory`, and
// answers all there are then.
std::vector<LaunchRecord> WaitForRecords(const std::wstring& directory, std::size_t count,
                                         const wchar_t* kind, DWORD milliseconds);

// Bounds for what a test waits for. Generous: only a tool that hangs, or a
// launch that never comes, runs into them, also on a machine many times
// slower than the host (the emulated one that runs the 32-bit suites).
constexpr DWORD kToolEndMs = 60000;
constexpr DWORD kLaunchMs = 60000;

// How long a test watches a tool that must still be waiting. A tool that did
// not wait would open the launcher right after its first probe, and one that
// stopped too early within a poll interval (1 s) of it. A slower machine can
// only make such a check weaker, never make it fail.
constexpr DWORD kStillWaitingMs = 2500;

// The ids of the running processes whose image lies in `directory` or below.
std::vector<std::uint32_t> ProcessesRunningFrom(const std::wstring& directory);

// Waits until no process runs from `directory` (a package root): then the
// tool, the launchers and the applications of that package have all ended,
// and every record they were going to write is there. False on time-out.
bool WaitUntilNothingRunsFrom(const std::wstring& directory, DWORD milliseconds = kLaunchMs);

// Waits until `running` answers no process: after each look, until one of
// the processes it answered ends. False when some still ran at the time-out.
bool WaitUntilEnded(const std::function<std::vector<std::uint32_t>()>& running, DWORD milliseconds);

struct ToolRun {
    std::optional<DWORD> exitCode;      // none: not started, or still running at the time-out
    std::vector<LaunchRecord> launches; // what the launcher recorded in the root
};

// Starts the package's tool with `commandLine`, word for word, and waits for
// it to end and for whatever it opened to end too, so that the launches are
// all recorded.
ToolRun RunTool(const Package& package, const std::wstring& commandLine);

// A console program run to its end with its output and error streams read
// (to their ends: a child that never closes them is waited for).
struct CapturedRun {
    std::optional<DWORD> exitCode;   // none: not started, or still running at the time-out
    std::string output;              // the bytes it wrote
    std::string error;
};
CapturedRun RunCaptured(const std::wstring& program, const std::wstring& commandLine,
                        DWORD milliseconds = kToolEndMs);

// UTF-8 bytes as wide text.
std::wstring FromUtf8(const std::string& utf8);

// The arguments a launcher received, without its own name.
std::vector<std::wstring> ArgumentsOf(const LaunchRecord& launch);

std::int64_t PerformanceTicks();
double TicksToMilliseconds(std::int64_t ticks);

}  // namespace harness
