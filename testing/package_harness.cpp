#include "testing/package_harness.h"

#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <utility>

#include "platform/wide_text.h"
#include "testing/start_record.h"

namespace harness {

std::wstring ToWide(TextView text) { return platform::Wide(text); }

Text ToText(const std::wstring& wide) { return platform::FromWide(wide.data(), wide.size()); }

std::wstring ProgramPath() { return OwnModulePath(); }

std::wstring ProgramDirectory() { return DirectoryOf(OwnModulePath()); }

std::wstring BuiltProgram(const wchar_t* name) { return ProgramDirectory() + name; }

void CreateDirectories(const std::wstring& path) {
    // The search starts at index 3 to step over the drive root. For C:\a\b the loop makes C:\a and
    // the call after it makes C:\a\b. A directory that exists already makes the call fail, which
    // is ignored.
    for (std::size_t at = path.find(L'\\', 3); at != std::wstring::npos;
         at = path.find(L'\\', at + 1)) {
        CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
    }
    CreateDirectoryW(path.c_str(), nullptr);
}

void InstallProgram(const std::wstring& from, const std::wstring& to) {
    // `to` must contain a backslash: what stands before the last one is taken as the directory.
    CreateDirectories(to.substr(0, to.find_last_of(L'\\')));
    // FALSE lets the copy replace a file that is already there.
    CopyFileW(from.c_str(), to.c_str(), FALSE);
}

// Works depth first, because RemoveDirectoryW takes only an empty directory. For a path that does
// not exist both the search and the removal fail, and nothing happens.
void RemoveTree(const std::wstring& path) {
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            // Following ".." would climb out of the tree and delete its parent's contents.
            if (name == L"." || name == L"..") continue;
            const std::wstring child = path + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTree(child);
            } else {
                DeleteFileW(child.c_str());
            }
        } while (FindNextFileW(search, &found));
        // Closed before the directory is removed, since an open search keeps a handle on it.
        FindClose(search);
    }
    RemoveDirectoryW(path.c_str());
}

std::wstring Join(const std::wstring& directory, const std::wstring& name) {
    return !directory.empty() && directory.back() == L'\\' ? directory + name
                                                             : directory + L"\\" + name;
}

Package InstallPackage(const std::wstring& root, const std::wstring& toolInRoot, bool withLauncher) {
    // The members are filled in declaration order: root, launcher, tool. The launcher's path is
    // set even when no launcher is installed.
    const Package package{root, Join(root, L"Tarnquill.exe"), Join(root, toolInRoot)};
    CreateDirectories(root);
    if (withLauncher) InstallProgram(BuiltProgram(L"test_launcher.exe"), package.launcher);
    InstallProgram(BuiltProgram(L"Relauncher.exe"), package.tool);
    return package;
}

void InstallApplication(const Package& package) {
    InstallProgram(BuiltProgram(L"test_application.exe"), Join(package.root, L"App\\TestApplication.exe"));
}

// Writes the flags as plain decimal digits, one byte each and without a terminator: 0x2000 becomes
// the four bytes 8192. A second call replaces the first, as CREATE_ALWAYS empties the file.
void PlaceApplicationInJob(const Package& package, DWORD limitFlags) {
    const std::string digits = std::to_string(limitFlags);
    const HANDLE file = CreateFileW(Join(package.root, L"job-limits.txt").c_str(), GENERIC_WRITE, 0,
                                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    WriteFile(file, digits.data(), static_cast<DWORD>(digits.size()), &written, nullptr);
    CloseHandle(file);
}

TempDirectory::TempDirectory(const std::wstring& label) {
    // Counts the directories of this process, while the process id in the name separates processes
    // running at once. Label "harness" in process 1234 gives harness-1234-1, then harness-1234-2.
    static int made = 0;
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    path_ = std::wstring(temp, length) + label + L"-" + std::to_wstring(GetCurrentProcessId()) +
            L"-" + std::to_wstring(++made);
    // Process ids are reused, so a directory of this name may remain from an earlier process that
    // did not clean up.
    RemoveTree(path_);
    CreateDirectories(path_);
}

// Windows does not delete the image of a running program. Declare a TempDirectory before the
// ChildProcess objects that run from it, so that they are destroyed, and their processes ended,
// first.
TempDirectory::~TempDirectory() { RemoveTree(path_); }

namespace {

// CreateProcessW, tried once more where Wine's loader gave up before the
// process began (ERROR_INTERNAL_ERROR: the new process ended before it
// reported to its server, saying nothing). Debian 12's Wine 8 does so at
// about one start in several thousand while other starts run in the same
// prefix, also for a program that only starts another. None of the
// program has run then, so the second try hides no fault of it; any other
// failure is the answer.
BOOL StartProcess(const std::wstring& program, const std::wstring& commandLine, BOOL inheritHandles, DWORD flags,
                  const std::wstring& workingDirectory, STARTUPINFOW& startup, PROCESS_INFORMATION& info) {
    for (int attempt = 1;; ++attempt) {
        std::wstring line = commandLine;   // CreateProcessW may write to it
        if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, inheritHandles, flags, nullptr,
                           workingDirectory.empty() ? nullptr : workingDirectory.c_str(), &startup, &info)) {
            return TRUE;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_INTERNAL_ERROR || attempt == 2) {
            SetLastError(error);
            return FALSE;
        }
        std::fprintf(stderr, "harness: Wine's loader gave up starting %ls (ERROR_INTERNAL_ERROR): once more\n",
                     program.c_str());
    }
}

}  // namespace

ChildProcess::ChildProcess(const std::wstring& program, const std::wstring& commandLine,
                           const std::wstring& workingDirectory) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (StartProcess(program, commandLine, FALSE, 0, workingDirectory, startup, info)) {
        CloseHandle(info.hThread);
        process_ = info.hProcess;
        id_ = info.dwProcessId;
    } else {
        startError_ = GetLastError();
    }
}

// Takes the handle away from `other`, whose destructor would otherwise end the process that now
// belongs to this object.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : process_(std::exchange(other.process_, nullptr)), id_(other.id_), startError_(other.startError_) {}

ChildProcess::~ChildProcess() {
    if (process_ == nullptr) return;
    Terminate();
    CloseHandle(process_);
}

// With 0 milliseconds this is a plain look at whether the process has ended. False also for one
// that was not started.
bool ChildProcess::WaitForExit(DWORD milliseconds) const {
    return process_ && WaitForSingleObject(process_, milliseconds) == WAIT_OBJECT_0;
}

std::optional<DWORD> ChildProcess::ExitCode() const {
    DWORD code = 0;
    // The wait comes first because GetExitCodeProcess answers 259 (STILL_ACTIVE) for a running
    // process. Once the process is known to have ended, a 259 is its real exit code.
    if (!WaitForExit(0) || !GetExitCodeProcess(process_, &code)) return std::nullopt;
    return code;
}

void ChildProcess::Terminate() {
    if (process_ == nullptr || WaitForExit(0)) return;
    // Never an endless wait: twice in the emulated machine a suite stopped
    // for good with every process idle, and this was the only wait without a
    // bound. A process that does not end is asked again, and one that still
    // runs after the tools' bound is left to fail the checks that need it
    // gone, with a line that says so.
    const ULONGLONG deadline = GetTickCount64() + kToolEndMs;
    // Asks at least once, then again after each 5 second wait: about 12 rounds within the 60
    // seconds of kToolEndMs. The deadline is checked after a wait, so the last round may run past
    // it by up to 5 seconds.
    do {
        TerminateProcess(process_, 1);
        if (WaitForSingleObject(process_, 5000) == WAIT_OBJECT_0) return;
    } while (GetTickCount64() < deadline);
    std::fprintf(stderr, "harness: process %lu still runs %lu ms after TerminateProcess\n",
                 static_cast<unsigned long>(id_), static_cast<unsigned long>(kToolEndMs));
}

Job::Job(DWORD limitFlags) : job_(CreateJobObjectW(nullptr, nullptr)) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = limitFlags;
    // A job without its limits would test something else, so it is closed and created() then
    // answers false.
    if (job_ && !SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        Close();
    }
}

Job::~Job() { Close(); }

void Job::Close() {
    // The member is null after the first call, so an explicit Close() followed by the destructor
    // closes the handle once.
    if (job_) CloseHandle(std::exchange(job_, nullptr));
}

std::optional<DWORD> Job::Run(const std::wstring& program, const std::wstring& commandLine,
                              const std::wstring& workingDirectory, DWORD milliseconds) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (job_ == nullptr ||
        !StartProcess(program, commandLine, FALSE, CREATE_SUSPENDED, workingDirectory, startup, info)) {
        return std::nullopt;
    }
    std::optional<DWORD> exitCode;
    if (AssignProcessToJobObject(job_, info.hProcess)) {
        ResumeThread(info.hThread);
        DWORD code = 0;
        if (WaitForSingleObject(info.hProcess, milliseconds) == WAIT_OBJECT_0 &&
            GetExitCodeProcess(info.hProcess, &code)) {
            exitCode = code;
        }
    } else {
        TerminateProcess(info.hProcess, 1);
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return exitCode;
}

// The program's name is quoted by hand because CommandLineToArgvW reads the first item by simpler
// rules: it runs to the next quote, and backslashes are not escapes. Paths cannot contain a quote.
// The other arguments follow the full rules and go through QuoteArgument.
std::wstring CommandLineFor(const std::wstring& program, const std::vector<std::wstring>& arguments) {
    std::wstring line = L"\"" + program + L"\"";
    for (const std::wstring& argument : arguments) line += L" " + ToWide(QuoteArgument(ToText(argument)));
    return line;
}

ChildProcess StartHeldLauncher(const std::wstring& path) {
    // The empty working directory becomes a null pointer, so the launcher inherits the harness's
    // own.
    ChildProcess held(path, L"\"" + path + L"\" --hold", L"");
    return held;
}

ChildProcess InstallAndStartHeldLauncher(const std::wstring& path) {
    InstallProgram(BuiltProgram(L"test_launcher.exe"), path);
    return StartHeldLauncher(path);
}

namespace {

std::wstring ReadWholeFile(const std::wstring& path) {
    // Sharing is for reading alone, so the open fails while a writer still has the file open. The
    // caller then gets empty text, not half a record.
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    // Counts whole UTF-16 units: a file of 9 bytes gives 4 units, and 8 bytes are read.
    std::wstring content(GetFileSize(file, nullptr) / sizeof(wchar_t), L'\0');
    // One read may return less than asked (a shared folder does); read on.
    char* const bytes = reinterpret_cast<char*>(content.data());
    const DWORD size = static_cast<DWORD>(content.size() * sizeof(wchar_t));
    DWORD total = 0;
    // Stops on an error or on a read of 0 bytes too, so a file that has become shorter cannot keep
    // the loop going.
    for (DWORD read = 0; total < size && ReadFile(file, bytes + total, size - total, &read, nullptr) && read > 0;) {
        total += read;
    }
    CloseHandle(file);
    // Cuts off the zero units that no read has filled; ReadLaunchRecord would otherwise take them
    // for empty fields.
    content.resize(total / sizeof(wchar_t));
    return content;
}

// A record is a row of fields, each ended by a zero unit: ticks, module path, working directory,
// command line, then one per argument. Text after the last zero is dropped as unfinished, and with
// fewer than four fields there is no record yet.
std::optional<LaunchRecord> ReadLaunchRecord(const std::wstring& path) {
    const std::wstring content = ReadWholeFile(path);
    std::vector<std::wstring> fields;
    for (std::size_t at = 0; at < content.size();) {
        const std::size_t end = content.find(L'\0', at);
        if (end == std::wstring::npos) break;
        fields.push_back(content.substr(at, end - at));
        at = end + 1;
    }
    if (fields.size() < 4) return std::nullopt;
    LaunchRecord record;
    // The first field must begin with a decimal number; std::stoll throws on anything else.
    record.startTicks = std::stoll(fields[0]);
    record.modulePath = fields[1];
    record.workingDirectory = fields[2];
    record.commandLine = fields[3];
    // With exactly four fields argv stays empty, a case ArgumentsOf allows for.
    record.argv.assign(fields.begin() + 4, fields.end());
    return record;
}

// Calls `visit` with the full path of each match: kind "launch" and the default extension look for
// launch-*.record in the directory itself, not below it. A missing directory or no match means no
// call.
template <typename Visit>
void ForEachRecordFile(const std::wstring& directory, const wchar_t* kind, Visit visit,
                       const wchar_t* extension = L".record") {
    WIN32_FIND_DATAW found;
    const HANDLE search =
        FindFirstFileW((directory + L"\\" + kind + L"-*" + extension).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        visit(directory + L"\\" + found.cFileName);
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

}  // namespace

std::vector<LaunchRecord> ReadLaunchRecords(const std::wstring& directory, const wchar_t* kind) {
    std::vector<LaunchRecord> records;
    ForEachRecordFile(directory, kind, [&](const std::wstring& path) {
        // A file that cannot be read yet, or is incomplete, is left out without an error; the
        // waits below simply look again.
        if (std::optional<LaunchRecord> record = ReadLaunchRecord(path)) {
            records.push_back(std::move(*record));
        }
    });
    // The search returns files in the file system's order, which says nothing about when the
    // programs started.
    std::sort(records.begin(), records.end(), [](const LaunchRecord& a, const LaunchRecord& b) {
        return a.startTicks < b.startTicks;
    });
    return records;
}

// Unlike the launch records these stay in the order the search finds them, and a note that cannot
// be opened counts as an empty text.
std::vector<std::wstring> ReadNotes(const std::wstring& directory, const wchar_t* kind) {
    std::vector<std::wstring> notes;
    ForEachRecordFile(
        directory, kind, [&](const std::wstring& path) { notes.push_back(ReadWholeFile(path)); },
        L".note");
    return notes;
}

void RemoveLaunchRecords(const std::wstring& directory, const wchar_t* kind) {
    // Uses the default extension, so notes of the same kind stay.
    ForEachRecordFile(directory, kind, [](const std::wstring& path) { DeleteFileW(path.c_str()); });
}

namespace {

// How long a wait goes without a fresh look, at most: a change notice that
// Wine folds into another, or a process that started while the ones waited
// on run, is seen by then.
constexpr DWORD kLookAgainMs = 250;

DWORD MillisecondsLeft(ULONGLONG deadline) {
    const ULONGLONG now = GetTickCount64();
    // The comparison comes first because the unsigned difference would wrap to a huge wait once
    // the deadline has passed. Deadlines here are now plus a DWORD, so the rest fits in one.
    return now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
}

// Waits until `condition` holds, looking again whenever a file in `directory`
// is made, renamed or removed. A look every few milliseconds instead costs
// the Wine server a request each time; under emulation such a poll took a
// quarter of the time from the very processes that the test waited for.
bool WaitForChangeIn(const std::wstring& directory, const std::function<bool()>& condition,
                     DWORD milliseconds) {
    const ULONGLONG deadline = GetTickCount64() + milliseconds;
    // Asked for before the first look, so that nothing after it goes unseen.
    const HANDLE change = FindFirstChangeNotificationW(directory.c_str(), FALSE,
                                                      FILE_NOTIFY_CHANGE_FILE_NAME);
    bool held = false;
    for (;;) {
        // The look comes before the check of the time, so there is one even with a time-out of 0,
        // and one more after the last wait.
        held = condition();
        const DWORD left = MillisecondsLeft(deadline);
        if (held || left == 0) break;
        // No notice can be had, for example because the directory does not exist: fall back to a
        // look every 10 ms.
        if (change == INVALID_HANDLE_VALUE) {
            // The notice covers file names, not contents. A record whose text is finished after
            // the file appeared gives no further notice, and is found by the look that follows
            // within 250 ms.
            Sleep(std::min<DWORD>(left, 10));
        } else if (WaitForSingleObject(change, std::min(left, kLookAgainMs)) == WAIT_OBJECT_0) {
            // Armed again before the next look, so that a file arriving during that look wakes the
            // next wait.
            FindNextChangeNotification(change);
        }
    }
    if (change != INVALID_HANDLE_VALUE) FindCloseChangeNotification(change);
    return held;
}

}  // namespace

std::vector<LaunchRecord> WaitForRecords(const std::wstring& directory, std::size_t count,
                                         const wchar_t* kind, DWORD milliseconds) {
    std::vector<LaunchRecord> records;
    // Every look replaces the whole list, so the answer is what the last look saw: more than
    // `count` if more were there, fewer after a time-out.
    WaitForChangeIn(directory, [&] {
        records = ReadLaunchRecords(directory, kind);
        return records.size() >= count;
    }, milliseconds);
    return records;
}

std::optional<LaunchRecord> WaitForLaunchRecord(const std::wstring& directory, DWORD milliseconds) {
    std::vector<LaunchRecord> records = WaitForRecords(directory, 1, L"launch", milliseconds);
    if (records.empty()) return std::nullopt;
    // The list is sorted by start time, so this is the earliest launch among those found.
    return std::move(records.front());
}

namespace {

// A process's image path; empty when the process cannot be asked (it has
// ended, or is not ours to ask).
std::wstring ImagePath(DWORD processId) {
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (process == nullptr) return {};
    // 32768 units hold the longest path Windows allows. `length` goes in as the room available and
    // comes back as the length without the terminator.
    std::wstring path(32768, L'\0');
    DWORD length = static_cast<DWORD>(path.size());
    if (!QueryFullProcessImageNameW(process, 0, path.data(), &length)) length = 0;
    CloseHandle(process);
    path.resize(length);
    return path;
}

// Compares with the trailing backslash included and ignores case: for C:\t\Pkg the prefix is
// C:\t\Pkg\, so C:\t\Pkg2\a.exe lies outside. The length test keeps the comparison within `path`
// and turns away the empty path of a process that could not be asked.
bool LiesIn(const std::wstring& path, const std::wstring& directory) {
    const std::wstring prefix = Join(directory, L"");
    return path.size() > prefix.size() &&
           CompareStringOrdinal(path.data(), static_cast<int>(prefix.size()), prefix.data(),
                                static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

std::vector<std::uint32_t> ProcessesRunningFrom(const std::wstring& directory) {
    std::vector<std::uint32_t> ids;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return ids;
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the size is set.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (LiesIn(ImagePath(entry.th32ProcessID), directory)) ids.push_back(entry.th32ProcessID);
    }
    CloseHandle(snapshot);
    return ids;
}

bool WaitUntilEnded(const std::function<std::vector<std::uint32_t>()>& running, DWORD milliseconds) {
    const ULONGLONG deadline = GetTickCount64() + milliseconds;
    for (;;) {
        const std::vector<std::uint32_t> ids = running();
        // Taken after the look, so that the time the look took counts. An empty answer still
        // succeeds when the deadline passed meanwhile.
        const DWORD left = MillisecondsLeft(deadline);
        if (ids.empty()) return true;
        if (left == 0) return false;
        // A look at every process costs the server far more than a wait on
        // a few: so wait until one of these ends, then look again.
        std::vector<HANDLE> processes;
        for (const DWORD id : ids) {
            // WaitForMultipleObjects takes at most 64 handles. Processes beyond that are not lost,
            // as the next round looks at all of them again.
            if (processes.size() == MAXIMUM_WAIT_OBJECTS) break;
            if (const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id)) processes.push_back(process);
        }
        if (processes.empty()) {
            Sleep(std::min<DWORD>(left, 50));   // they ended between the look and now
        } else {
            // FALSE returns as soon as one process ends. The bound of 250 ms brings a fresh look
            // even when none does, which finds processes started since.
            WaitForMultipleObjects(static_cast<DWORD>(processes.size()), processes.data(), FALSE,
                                   std::min(left, kLookAgainMs));
        }
        for (const HANDLE process : processes) CloseHandle(process);
    }
}

bool WaitUntilNothingRunsFrom(const std::wstring& directory, DWORD milliseconds) {
    return WaitUntilEnded([&] { return ProcessesRunningFrom(directory); }, milliseconds);
}

ToolRun RunTool(const Package& package, const std::wstring& commandLine) {
    RemoveLaunchRecords(package.root);
    ChildProcess tool(package.tool, commandLine, ProgramDirectory());
    // The run's own faults, said where a test shows only a missing exit code.
    if (!tool.started()) {
        std::fprintf(stderr, "harness: the tool did not start (CreateProcessW: error %lu, a line of %zu units)\n",
                     static_cast<unsigned long>(tool.startError()), commandLine.size());
    } else if (!tool.WaitForExit(kToolEndMs)) {
        std::fprintf(stderr, "harness: the tool still runs after %lu ms\n", static_cast<unsigned long>(kToolEndMs));
    }
    // The tool has asked the shell for whatever it opens: once that has ended
    // too, every launch of this run is recorded, and none comes later.
    WaitUntilNothingRunsFrom(package.root);
    return {tool.ExitCode(), ReadLaunchRecords(package.root)};
}

namespace {

// Reads a pipe to its end (the writer's last handle closed).
std::string ReadToEnd(HANDLE pipe) {
    std::string bytes;
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &read, nullptr) && read > 0) bytes.append(buffer, read);
    return bytes;
}

}  // namespace

CapturedRun RunCaptured(const std::wstring& program, const std::wstring& commandLine, DWORD milliseconds) {
    CapturedRun run;
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
    if (!CreatePipe(&outRead, &outWrite, &inheritable, 0)) return run;
    if (!CreatePipe(&errRead, &errWrite, &inheritable, 0)) {
        CloseHandle(outRead);
        CloseHandle(outWrite);
        return run;
    }
    // Only the writing ends go to the child.
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    PROCESS_INFORMATION info{};
    const BOOL started = StartProcess(program, commandLine, TRUE, CREATE_NO_WINDOW, L"", startup, info);
    const DWORD startError = started ? ERROR_SUCCESS : GetLastError();
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    if (!started) {
        std::fprintf(stderr, "harness: the program did not start (CreateProcessW: error %lu, a line of %zu units)\n",
                     static_cast<unsigned long>(startError), commandLine.size());
    } else {
        CloseHandle(info.hThread);
        // The error stream on a thread of its own, so that neither pipe can
        // fill up and stall the child. Both end when the child has ended.
        std::string error;
        std::thread reader([&] { error = ReadToEnd(errRead); });
        run.output = ReadToEnd(outRead);
        reader.join();
        run.error = std::move(error);
        DWORD code = 0;
        if (WaitForSingleObject(info.hProcess, milliseconds) == WAIT_OBJECT_0 &&
            GetExitCodeProcess(info.hProcess, &code)) {
            run.exitCode = code;
        } else {
            std::fprintf(stderr, "harness: no exit code of the program after %lu ms (error %lu)\n",
                         static_cast<unsigned long>(milliseconds), static_cast<unsigned long>(GetLastError()));
        }
        CloseHandle(info.hProcess);
    }
    CloseHandle(outRead);
    CloseHandle(errRead);
    return run;
}

std::wstring FromUtf8(const std::string& utf8) {
    // MultiByteToWideChar fails for a length of 0, so empty input is answered here.
    if (utf8.empty()) return {};
    // The first call measures and the second fills. With an explicit length no terminator is
    // counted: the two bytes C3 A9 give a size of 1.
    const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
    return wide;
}

std::vector<std::wstring> ArgumentsOf(const LaunchRecord& launch) {
    // An argv of Tarnquill.exe and --once gives --once alone. An empty argv has no name to skip,
    // and stepping over one would pass the end.
    return std::vector<std::wstring>(launch.argv.begin() + (launch.argv.empty() ? 0 : 1), launch.argv.end());
}

// The same counter that LaunchRecord::startTicks holds, so the two can be subtracted.
std::int64_t PerformanceTicks() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

double TicksToMilliseconds(std::int64_t ticks) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    // At a frequency of 10,000,000 per second, 25,000 ticks are 2.5 ms. The arithmetic is in
    // double, so fractions of a millisecond are kept.
    return 1000.0 * static_cast<double>(ticks) / static_cast<double>(frequency.QuadPart);
}

}  // namespace harness
