#pragma once
// RelauncherCheck's report: the facts about what a Relauncher.exe would do
// now, the verdict they give, its own command line, notes on arguments that
// reach the launcher otherwise than a caller may expect, and the report as
// text for a person and as JSON for scripts. Pure: no platform call, so it
// builds and is tested anywhere; check_main.cpp gathers the facts with the
// tool's own code.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "text/text.h"

namespace check {

// The program's exit codes.
enum class Outcome : int {
    RestartsNow = 0,   // no launcher runs and the launcher file is there
    Waits = 1,         // launchers run: the tool would wait for them
    NoLaunch = 2,      // it would never reopen the launcher, or the input is bad
    Usage = 64,        // the command line is wrong
};

struct Options {
    std::optional<Text> tool;           // --tool <path>
    bool json = false;                  // --json
    bool help = false;                  // --help, -h, /?
    // Everything after "--", from the blank that follows it, as the rest of a
    // tool's raw command line; none without "--".
    std::optional<Text> rawArguments;
};

struct ParsedOptions {
    std::optional<Options> options;   // none: a usage error
    Text error;                       // what is wrong, when there are none
};

// Reads RelauncherCheck's own raw command line by the tool's own rules (the
// first token is the program's name).
ParsedOptions ParseOptions(TextView commandLine);

Text Usage();

// A process the tool would wait for.
struct WaitedProcess {
    std::uint32_t id = 0;
    Text name;                              // as the process list gives it
    std::optional<Text> path;               // where it can be read
    std::optional<std::uint32_t> session;
    std::optional<Text> user;               // DOMAIN\name
    bool opensToWait = false;               // the tool could open it to wait on
    std::uint32_t openError = 0;            // why not, when it could not
};

struct Preview {
    Text rawArguments;                // as given after "--"
    Text parameters;                  // the text the tool would hand to the shell
    std::vector<Text> arguments;      // what the launcher would receive, one by one
    std::vector<Text> notes;          // ArgumentNotes
};

struct Report {
    Text version;
    Text tool;                        // the examined Relauncher.exe
    bool ownPathReadable = true;      // false: it could not be read whole; nothing else is known
    Text packageRoot;
    Text launcher;                    // as the tool would hand it to the shell
    bool launcherExists = false;
    // Why the launcher could not be examined (GetLastError): 0 when it could,
    // whether there or not.
    std::uint32_t launcherError = 0;
    std::vector<WaitedProcess> waitingFor;
    std::optional<Preview> preview;
};

// Whether GetFileAttributesW's failure with this GetLastError code says the
// file is not there: no such file (ERROR_FILE_NOT_FOUND, 2), no such folder
// on its way (ERROR_PATH_NOT_FOUND, 3), no such drive (ERROR_INVALID_DRIVE,
// 15), no such network path (ERROR_BAD_NETPATH, 53) or share
// (ERROR_BAD_NET_NAME, 67). Any other failure, a refused access (5) or a
// name Windows does not take (123) among them, leaves open whether it is.
constexpr bool MeansNotThere(std::uint32_t error) {
    return error == 2 || error == 3 || error == 15 || error == 53 || error == 67;
}

// DOMAIN\name from the buffers LookupAccountSidW filled. Each is read up to
// its U+0000, or whole where it has none: the call's page gives the lengths
// it passes back for a failure only.
Text AccountName(TextView domainBuffer, TextView nameBuffer);

// The most processes one wait can hold; with more the tool probes once a second.
inline constexpr std::size_t kMaxWaitedAtOnce = 64;

// Whether the tool could wait on every listed process at once, rather than
// probing once a second.
bool WaitsOnThemAtOnce(const Report& report);

Outcome Verdict(const Report& report);

// Where the tool's rules give a caller something else than they may expect:
// an unclosed quote, empty quotes, a backslash before a quote, and an
// unquoted path cut in two at a blank.
std::vector<Text> ArgumentNotes(TextView rawArguments);

Text FormatText(const Report& report);

// One JSON object, UTF-8; a lone surrogate is kept as a \u escape.
std::string FormatJson(const Report& report);

// UTF-8 of UTF-16 text; a lone surrogate becomes U+FFFD.
std::string Utf8(TextView text);

// The most units one console write is given. WriteConsoleW fails with
// ERROR_NOT_ENOUGH_MEMORY on a text larger than the console's heap (64 KiB,
// shared by every console call of the process), so a long report goes out in
// pieces of at most 16 KiB.
inline constexpr std::size_t kConsolePieceUnits = 8192;

// `text` cut into pieces of at most `most` units (at least 2), in order,
// never between the two halves of a surrogate pair.
std::vector<TextView> ConsolePieces(TextView text, std::size_t most);

}  // namespace check
