// RelauncherCheck.exe: tells what a Relauncher.exe would do now, and changes
// nothing. Every fact comes from the tool's own code: the probe, the text
// rules, the package root and launcher path, the parameter string.
#include <windows.h>

#include <optional>
#include <string>

#include "check/check_platform.h"
#include "check/check_report.h"
#include "platform/platform.h"
#include "restart/launch_request.h"
#include "restart/process_probe.h"
#include "restart/system_dlls.h"

namespace {

using check::Outcome;

constexpr char16_t kToolFileName[] = u"Relauncher.exe";

// Hands back the outcome as an exit code, so a caller can return the call itself or store its
// result in exitCode. The message comes without a line end, which is added here.
int Fail(Outcome outcome, const Text& message) {
    check::WriteError(u"RelauncherCheck: " + message + u"\n");
    return static_cast<int>(outcome);
}

// The digits are plain ASCII, so copying them one by one into wider units is a full conversion.
Text Decimal(std::uint32_t value) {
    const std::string digits = std::to_string(value);
    return Text(digits.begin(), digits.end());
}

// Adds a backslash only where the directory does not end with one: both "C:\" and "C:" with
// "a.exe" give "C:\a.exe". The empty test comes first because back() on an empty text is
// undefined.
Text JoinPath(const Text& directory, TextView name) {
    return !directory.empty() && directory.back() == u'\\' ? directory + Text(name) : directory + u"\\" + Text(name);
}

// The tool to examine, made absolute; none after reporting why it cannot be.
// Unreadable own path: the report says so, as the tool would open nothing.
std::optional<Text> ToolToExamine(const check::Options& options, check::Report& report, int& exitCode) {
    Text tool;
    if (options.tool) {
        const std::optional<Text> full = check::FullPath(*options.tool);
        if (!full) {
            exitCode = Fail(Outcome::NoLaunch, u"--tool: not a usable path: " + *options.tool);
            return std::nullopt;
        }
        tool = *full;
    } else {
        // The tool beside this program, found as the tool finds itself.
        const std::optional<Text> own = OwnExecutablePath();
        if (!own) {
            report.ownPathReadable = false;
            // An empty text counts as success here, not as a refusal: RunCheck goes on with the
            // report and must look at ownPathReadable before it uses the path.
            return Text();
        }
        tool = JoinPath(DirectoryPart(*own), kToolFileName);
    }
    // Starts every refusal below, so the user sees whether the path was given or worked out from
    // this program's place.
    const Text how = options.tool ? u"--tool: " : u"no --tool given, and beside this program: ";
    const check::FileState file = check::KindOfFile(tool);
    switch (file.kind) {
        case check::FileKind::Missing:
            exitCode = Fail(Outcome::NoLaunch, how + u"no such file: " + tool);
            return std::nullopt;
        case check::FileKind::Directory:
            exitCode = Fail(Outcome::NoLaunch, how + u"a directory, not a Relauncher.exe: " + tool);
            return std::nullopt;
        case check::FileKind::Unexamined:
            exitCode = Fail(Outcome::NoLaunch, how + u"cannot be examined (error " + Decimal(file.error) + u"): " + tool);
            return std::nullopt;
        case check::FileKind::File:
            break;
    }
    // A file without a readable version resource gives an empty text, which never matches, so it
    // is refused too. The name on disk does not count: a renamed copy passes, and so does a
    // resource that differs only in ASCII case.
    if (AsciiUpper(check::OriginalFilename(tool).value_or(Text())) != AsciiUpper(kToolFileName)) {
        exitCode = Fail(Outcome::NoLaunch, how + u"not a Relauncher.exe (its version resource does not name it so): " + tool);
        return std::nullopt;
    }
    return tool;
}

std::vector<check::WaitedProcess> ProcessesWaitedFor() {
    SnapshotBinding binding;
    ProcessIds ids;
    std::vector<Text> names;
    IsImageRunning(kLauncherImageName, binding, &ids, &names);
    std::vector<check::WaitedProcess> processes;
    // names[i] belongs to ids[i], so both lists must keep the same order. A process may end after
    // the snapshot; the queries below then give none for what they cannot read, and the entry
    // stays in the list.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        check::WaitedProcess process;
        process.id = ids[i];
        process.name = names[i];
        process.path = check::ProcessImagePath(ids[i]);
        process.session = check::ProcessSession(ids[i]);
        process.user = check::ProcessUser(ids[i]);
        // The very call the tool makes before it waits; closed at once.
        const platform::UniqueHandle waitable = platform::OpenProcessToWait(ids[i]);
        process.opensToWait = static_cast<bool>(waitable);
        // The error code must be read before any other system call can replace it, so nothing
        // belongs between the failed open and this line.
        if (!waitable) process.openError = check::LastError();
        processes.push_back(std::move(process));
    }
    return processes;
}

check::Preview PreviewOf(const Text& rawArguments, const Text& launcher) {
    check::Preview preview;
    preview.rawArguments = rawArguments;
    // The tool's own command line would be its name, then these.
    preview.parameters = BuildParameterString(kToolFileName + rawArguments);
    // The arguments are split from the finished parameter string, as the launcher would get it,
    // while the notes are about the text the user typed.
    preview.arguments = check::ArgumentsReceived(launcher, preview.parameters);
    preview.notes = check::ArgumentNotes(rawArguments);
    return preview;
}

int RunCheck() {
    const check::ParsedOptions parsed = check::ParseOptions(platform::CommandLine());
    if (!parsed.options) {
        // Usage after a mistake goes to the error stream and leaves standard output empty for a
        // program that reads it; asked for with help, it goes to standard output and the exit code
        // is 0.
        check::WriteError(u"RelauncherCheck: " + parsed.error + u"\n" + check::Usage());
        return static_cast<int>(Outcome::Usage);
    }
    const check::Options& options = *parsed.options;
    if (options.help) {
        check::WriteOutput(check::Usage());
        return 0;
    }

    check::Report report;
    report.version = RELAUNCHER_VERSION;
    int exitCode = 0;
    const std::optional<Text> tool = ToolToExamine(options, report, exitCode);
    // The reason has been written and exitCode set by now, so there is nothing to add.
    if (!tool) return exitCode;
    // Without an own path the tool, root and launcher keep their defaults. The processes are still
    // listed below, as they are found by image name and not by path.
    if (report.ownPathReadable) {
        report.tool = *tool;
        report.packageRoot = PackageRoot(*tool);
        report.launcher = LauncherPath(report.packageRoot);
        const check::FileState launcher = check::KindOfFile(report.launcher);
        // A directory with the launcher's name does not count as the launcher. The error is kept
        // only where the file could not be examined, so a plain absence is not shown as a failure.
        report.launcherExists = launcher.kind == check::FileKind::File;
        if (launcher.kind == check::FileKind::Unexamined) report.launcherError = launcher.error;
    }
    report.waitingFor = ProcessesWaitedFor();
    // Tests whether arguments were given, not whether they hold text, so an empty text gets a
    // preview as well.
    if (options.rawArguments) report.preview = PreviewOf(*options.rawArguments, report.launcher);

    if (options.json) {
        check::WriteOutputUtf8(check::FormatJson(report));
    } else {
        check::WriteOutput(check::FormatText(report));
    }
    // The exit code comes from the same report whichever format was printed, so scripts can rely
    // on it with or without JSON.
    return static_cast<int>(check::Verdict(report));
}

}  // namespace

int wmain() {
    try {
        // Has to run before RunCheck, which loads version.dll while it works; a restriction set
        // later would not cover that load.
        RestrictDllSearchToSystemFolder();
        return RunCheck();
    } catch (...) {
        return Fail(Outcome::NoLaunch, u"out of memory");
    }
}
