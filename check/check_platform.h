#pragma once
// The Windows calls RelauncherCheck makes beyond the tool's own: one function
// per question, in Text, converting at this edge.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "text/text.h"

namespace check {

// GetFullPathNameW: the path made absolute, as a started program would see it.
std::optional<Text> FullPath(const Text& path);

// GetFileAttributesW. Missing only where its error says the file is not
// there (MeansNotThere); any other failure is Unexamined, with its error.
enum class FileKind { Missing, Directory, File, Unexamined };
struct FileState {
    FileKind kind;
    std::uint32_t error;   // GetLastError, when the attributes could not be read
};
FileState KindOfFile(const Text& path);

// The OriginalFilename of a program's version resource; none without one.
std::optional<Text> OriginalFilename(const Text& path);

// About a running process, where it can be read: its image's full path
// (QueryFullProcessImageNameW), its session (ProcessIdToSessionId) and its
// user as DOMAIN\name (the token's user, LookupAccountSidW).
std::optional<Text> ProcessImagePath(std::uint32_t processId);
std::optional<std::uint32_t> ProcessSession(std::uint32_t processId);
std::optional<Text> ProcessUser(std::uint32_t processId);

// GetLastError.
std::uint32_t LastError();

// The arguments a program at `program` receives when the shell starts it with
// `parameters`: CommandLineToArgvW of its command line, without its name.
std::vector<Text> ArgumentsReceived(const Text& program, const Text& parameters);

// To the console as UTF-16 when the stream is one, in pieces it can take
// (ConsolePieces); else UTF-8 with CRLF line ends (a file, a pipe).
void WriteOutput(const Text& text);
void WriteError(const Text& text);
// The same for text already in UTF-8 (the JSON form).
void WriteOutputUtf8(const std::string& utf8);

}  // namespace check
