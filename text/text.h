#pragma once
// Command-line and path text rules. Pure functions over UTF-16 code units:
// no locale, no file system, no platform call, so they build and run anywhere.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// A string of UTF-16 code units with an explicit length. Nothing decodes
// surrogate pairs or normalises; == compares unit by unit, case-sensitively.
using Text = std::u16string;
using TextView = std::u16string_view;

// U+0001..U+0020: separates command-line tokens outside quotes.
constexpr bool IsBlank(char16_t unit) { return unit >= 0x0001 && unit <= 0x0020; }

// A raw command line as far as it goes: up to its first U+0000, or all of it
// when it has none.
TextView UpToTerminator(TextView line);

struct Token {
    Text argument;          // quotes removed; may be empty
    std::size_t position;   // where collecting stopped: a blank or the end of the line
};

// Cuts one token from a raw command line, starting at `position` (0-based).
// The line ends at its first U+0000, or at its length when it has none.
// Blanks and empty quote pairs before the token are skipped; a quoted run
// takes everything up to the next quote; there is no escape for a quote.
Token NextArgument(TextView line, std::size_t position);

// The non-empty tokens after the first one (the program's own name).
std::vector<Text> SplitArguments(TextView line);

// Drops units up to U+0020 (U+0000 included) from both ends.
Text TrimBlanks(TextView text);

// The directory holding `path`: the separator after an ordinary component is
// dropped, the backslash of a drive root or of a leading "\\" is kept, so
// repeated application stops at such a root.
Text DirectoryPart(TextView path);

// The units after the last '\' or ':'.
Text FileNamePart(TextView path);

// Upper-cases 'a'..'z' only; every other unit stays, so the length stays.
Text AsciiUpper(TextView text);

// Quotes an argument so that a launcher splitting its command line by the
// standard Windows rules (CommandLineToArgvW, the Microsoft C runtime) gets
// it back exactly. Non-empty arguments without blanks or quotes stay as they
// are. An argument without a quote inside comes back exactly also to a
// launcher whose runtime reads quotes as toggles and backslashes as plain
// units (the tool's own rules): its trailing backslashes stand after the
// closing quote, "C:\My Docs"\. One with a quote inside takes the C
// runtime's escapes, which such a launcher cannot read back.
Text QuoteArgument(TextView argument);
