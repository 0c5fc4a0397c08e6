#pragma once
// Start records: how a stand-in program (the launcher, the application) was
// started, left in a directory for the tests to read (package_harness.h).
//
// A record, <kind>-<process id>.record, is UTF-16 text of fields ended by
// U+0000: the performance counter at start, the module path, the working
// directory, the raw command line, then each argument as CommandLineToArgvW
// splits the line (the program's name first). It is written under another
// name and then renamed, so a reader never sees half of one.
#include <windows.h>

#include <string>

std::wstring OwnModulePath();

// The directory part of a path, with its trailing backslash.
std::wstring DirectoryOf(const std::wstring& path);

void WriteStartRecord(const std::wstring& directory, const std::wstring& kind, LONGLONG startTicks);

// A note, <kind>-<process id>.note: `text` as UTF-16, written whole like a
// record. The stand-in application leaves what it tells its user this way.
void WriteNote(const std::wstring& directory, const std::wstring& kind, const std::wstring& text);

// How many records of `kind` are in `directory`.
int CountStartRecords(const std::wstring& directory, const std::wstring& kind);
