#include "check/check_report.h"

#include <algorithm>
#include <cstdio>

namespace check {
namespace {

Text Ascii(const char* text) {
    Text units;
    for (; *text; ++text) units.push_back(static_cast<char16_t>(static_cast<unsigned char>(*text)));
    return units;
}

Text Number(std::uint64_t value) { return Ascii(std::to_string(value).c_str()); }

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Calls `unit(u)` for units that stand alone and `pair(codePoint)` for valid
// surrogate pairs.
template <typename Unit, typename Pair>
void ForEachCodePoint(TextView text, Unit unit, Pair pair) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (IsHighSurrogate(u) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            pair(0x10000u + ((static_cast<std::uint32_t>(u) - 0xD800u) << 10) +
                 (static_cast<std::uint32_t>(text[i + 1]) - 0xDC00u));
            ++i;
        } else {
            unit(u);
        }
    }
}

void AppendUtf8(std::string& out, std::uint32_t codePoint) {
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

std::string Hex4(std::uint32_t unit) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04X", static_cast<unsigned>(unit));
    return digits;
}

std::string JsonString(TextView text) {
    std::string out = "\"";
    ForEachCodePoint(
        text,
        [&](char16_t u) {
            switch (u) {
                case u'"': out += "\\\""; return;
                case u'\\': out += "\\\\"; return;
                case u'\n': out += "\\n"; return;
                case u'\r': out += "\\r"; return;
                case u'\t': out += "\\t"; return;
                default: break;
            }
            // Control units, and surrogates without their other half, as
            // escapes: the reader gets back exactly the units the tool sees.
            if (u < 0x20 || IsHighSurrogate(u) || IsLowSurrogate(u)) {
                out += "\\u" + Hex4(u);
            } else {
                AppendUtf8(out, u);
            }
        },
        [&](std::uint32_t codePoint) { AppendUtf8(out, codePoint); });
    return out + "\"";
}

template <typename T, typename Format>
std::string JsonOptional(const std::optional<T>& value, Format format) {
    return value ? format(*value) : std::string("null");
}

// Text for a console line: control units shown, not obeyed.
Text Visible(TextView text) {
    Text shown;
    for (const char16_t u : text) {
        if (u == u'\t') {
            shown += u'\u21E5';
        } else if (u < 0x20 || u == 0x7F) {
            shown += Ascii(("<U+" + Hex4(u) + ">").c_str());
        } else {
            shown += u;
        }
    }
    return shown;
}

bool HasControl(TextView text) {
    return std::any_of(text.begin(), text.end(), [](char16_t u) { return u < 0x20 || u == 0x7F; });
}

bool IsAsciiLetter(char16_t u) { return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z'); }

// "X:\..." or "\\...": where a path begins.
bool StartsAPath(TextView word) {
    return (word.size() >= 3 && IsAsciiLetter(word[0]) && word[1] == u':' && word[2] == u'\\') ||
           (word.size() >= 2 && word[0] == u'\\' && word[1] == u'\\');
}

struct RawWord {
    Text raw;        // as written, quotes included
    Text argument;   // as the tool takes it
};

std::vector<RawWord> RawWords(TextView line) {
    std::vector<RawWord> words;
    for (std::size_t at = 0;;) {
        Token token = NextArgument(line, at);
        if (token.argument.empty()) break;
        words.push_back({TrimBlanks(line.substr(at, token.position - at)), std::move(token.argument)});
        at = token.position;
    }
    return words;
}

const char* VerdictName(Outcome outcome) {
    switch (outcome) {
        case Outcome::RestartsNow: return "restart-now";
        case Outcome::Waits: return "waits";
        case Outcome::NoLaunch: return "no-launch";
        case Outcome::Usage: break;
    }
    return "usage";
}

}  // namespace

ParsedOptions ParseOptions(TextView commandLine) {
    const TextView line = UpToTerminator(commandLine);
    Options options;
    std::size_t at = NextArgument(line, 0).position;   // the program's own name
    for (;;) {
        const Token token = NextArgument(line, at);
        if (token.argument.empty()) break;
        at = token.position;
        const Text& word = token.argument;
        if (word == u"--") {
            options.rawArguments = Text(line.substr(at));
            break;
        }
        if (word == u"--json") {
            options.json = true;
        } else if (word == u"--help" || word == u"-h" || word == u"/?") {
            options.help = true;
        } else if (word == u"--tool") {
            if (options.tool) return {std::nullopt, u"--tool is given twice"};
            const Token path = NextArgument(line, at);
            if (path.argument.empty()) return {std::nullopt, u"--tool needs the path of a Relauncher.exe"};
            options.tool = path.argument;
            at = path.position;
        } else {
            return {std::nullopt, u"unknown option: " + Visible(word)};
        }
    }
    return {options, Text()};
}

Text Usage() {
    return u"usage: RelauncherCheck.exe [--tool <path of a Relauncher.exe>] [--json] [-- <arguments>]\n"
           u"\n"
           u"Tells what Relauncher.exe would do now, and changes nothing: where it would\n"
           u"look for the launcher, which Tarnquill.exe processes it would wait for, and,\n"
           u"for the arguments after --, taken as the rest of the tool's command line,\n"
           u"the text it would hand to the shell and the arguments the launcher would get.\n"
           u"\n"
           u"  --tool <path>  the Relauncher.exe to examine (default: the one beside this program)\n"
           u"  --json         the same facts as one JSON object\n"
           u"\n"
           u"Exit code: 0 the restart would go ahead now; 1 it would wait; 2 it would not\n"
           u"reopen the launcher, or the tool cannot be examined; 64 a usage error.\n";
}

Text AccountName(TextView domainBuffer, TextView nameBuffer) {
    return Text(UpToTerminator(domainBuffer)) + u"\\" + Text(UpToTerminator(nameBuffer));
}

bool WaitsOnThemAtOnce(const Report& report) {
    return report.waitingFor.size() <= kMaxWaitedAtOnce &&
           std::all_of(report.waitingFor.begin(), report.waitingFor.end(),
                       [](const WaitedProcess& process) { return process.opensToWait; });
}

Outcome Verdict(const Report& report) {
    if (!report.ownPathReadable || !report.launcherExists) return Outcome::NoLaunch;
    if (!report.waitingFor.empty()) return Outcome::Waits;
    return Outcome::RestartsNow;
}

std::vector<Text> ArgumentNotes(TextView rawArguments) {
    const TextView line = UpToTerminator(rawArguments);
    std::vector<Text> notes;
    if (std::count(line.begin(), line.end(), u'"') % 2 != 0) {
        notes.push_back(u"A double quote is never closed: it takes everything after it, blanks included, "
                        u"into one argument.");
    }
    for (std::size_t at = line.find(u"\"\""); at != TextView::npos; at = line.find(u"\"\"", at + 2)) {
        if ((at == 0 || IsBlank(line[at - 1])) && (at + 2 == line.size() || IsBlank(line[at + 2]))) {
            notes.push_back(u"Empty quotes give no argument: an empty argument cannot be passed.");
            break;
        }
    }
    if (line.find(u"\\\"") != TextView::npos) {
        notes.push_back(u"A backslash before a double quote is only a backslash: the quote still starts "
                        u"or ends a quoted run, and a literal double quote cannot be passed.");
    }
    const std::vector<RawWord> words = RawWords(line);
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        const RawWord& first = words[i];
        const RawWord& next = words[i + 1];
        const bool unquoted = first.raw.find(u'"') == Text::npos && next.raw.find(u'"') == Text::npos;
        // The rest of a path goes on with a folder or a file name.
        const bool pathGoesOn = next.argument.find_first_of(u"\\.") != Text::npos;
        if (unquoted && StartsAPath(first.argument) && !StartsAPath(next.argument) && pathGoesOn &&
            next.argument[0] != u'-' && next.argument[0] != u'/') {
            notes.push_back(u"\"" + Visible(first.argument) + u"\" and \"" + Visible(next.argument) +
                            u"\" reach the launcher as two arguments: put a path that holds a blank "
                            u"in double quotes.");
        }
    }
    return notes;
}

Text FormatText(const Report& report) {
    const Outcome outcome = Verdict(report);
    Text out = u"RelauncherCheck " + report.version + u": what this Relauncher.exe would do now\n\n";
    if (!report.ownPathReadable) {
        out += u"Tool:              its path could not be read whole, so it would open nothing\n";
    } else {
        out += u"Tool:              " + Visible(report.tool) + u"\n";
        out += u"Package root:      " + Visible(report.packageRoot) + u"\n";
        out += u"Launcher:          " + Visible(report.launcher);
        if (report.launcherExists) {
            out += u" (there)\n";
        } else if (report.launcherError != 0) {
            out += u" (cannot be examined: error " + Number(report.launcherError) +
                   u"; the tool may not open it either)\n";
        } else {
            out += u" (MISSING: the tool would open nothing)\n";
        }
    }

    if (report.waitingFor.empty()) {
        out += u"Waiting for:       nothing: no process named Tarnquill.exe runs\n";
    } else {
        const std::size_t count = report.waitingFor.size();
        out += u"Waiting for:       " + Number(count) + (count == 1 ? u" process" : u" processes") +
               u" named Tarnquill.exe (any user, any session)\n";
        const bool tooMany = count > kMaxWaitedAtOnce;
        for (const WaitedProcess& process : report.waitingFor) {
            out += u"  process " + Number(process.id) + u"  " + Visible(process.name) + u"\n";
            out += u"    path:          " + (process.path ? Visible(*process.path) : Text(u"not readable")) + u"\n";
            out += u"    session:       " + (process.session ? Number(*process.session) : Text(u"not readable")) + u"\n";
            out += u"    user:          " + (process.user ? Visible(*process.user) : Text(u"not readable")) + u"\n";
            out += u"    the tool:      ";
            if (!process.opensToWait) {
                out += u"cannot open it to wait on (error " + Number(process.openError) + u")\n";
            } else {
                out += tooMany ? Text(u"could open it to wait on, but more than 64 run\n")
                               : Text(u"can wait on it\n");
            }
        }
        out += WaitsOnThemAtOnce(report)
                   ? Text(u"                   The tool waits on them, and looks again as soon as all have ended\n"
                          u"                   (and at least once a second).\n")
                   : Text(u"                   The tool cannot wait on them all, so it looks again once a second.\n");
    }

    if (report.preview) {
        const Preview& preview = *report.preview;
        out += u"\nArguments given:   " + Visible(TrimBlanks(preview.rawArguments)) + u"\n";
        out += u"Shell parameters:  " +
               (preview.parameters.empty() ? Text(u"none") : Visible(preview.parameters)) + u"\n";
        const std::size_t count = preview.arguments.size();
        out += u"The launcher receives " + Number(count) + (count == 1 ? u" argument" : u" arguments") +
               (count == 0 ? u".\n" : u", one a line:\n");
        bool tabs = false;
        for (std::size_t i = 0; i < count; ++i) {
            out += u"  " + Number(i + 1) + u"  " + Visible(preview.arguments[i]) + u"\n";
            tabs = tabs || HasControl(preview.arguments[i]);
        }
        if (tabs) out += u"  (\u21E5 stands for a tab, <U+....> for another control character)\n";
        for (const Text& note : preview.notes) out += u"Note: " + note + u"\n";
    }

    out += u"\nVerdict:           ";
    switch (outcome) {
        case Outcome::RestartsNow:
            out += u"the tool would reopen the launcher at once (exit code 0)\n";
            break;
        case Outcome::Waits:
            out += u"the tool would wait for the processes above, then reopen the launcher (exit code 1)\n";
            break;
        default:
            out += report.ownPathReadable && !report.launcherExists && report.launcherError != 0
                       ? Text(u"the tool may not reopen the launcher, which could not be examined (exit code 2)\n")
                       : Text(u"the tool would not reopen the launcher (exit code 2)\n");
            break;
    }
    return out;
}

std::string FormatJson(const Report& report) {
    const Outcome outcome = Verdict(report);
    const auto string = [](const Text& text) { return JsonString(text); };
    const auto number = [](std::uint32_t value) { return std::to_string(value); };
    const auto boolean = [](bool value) { return std::string(value ? "true" : "false"); };

    std::string out = "{\n";
    out += "  \"version\": " + JsonString(report.version) + ",\n";
    out += "  \"tool\": " + JsonString(report.tool) + ",\n";
    out += "  \"ownPathReadable\": " + boolean(report.ownPathReadable) + ",\n";
    out += "  \"packageRoot\": " + JsonString(report.packageRoot) + ",\n";
    out += "  \"launcher\": " + JsonString(report.launcher) + ",\n";
    out += "  \"launcherExists\": " + boolean(report.launcherExists) + ",\n";
    out += "  \"launcherError\": " + number(report.launcherError) + ",\n";
    out += "  \"waitingFor\": [";
    for (std::size_t i = 0; i < report.waitingFor.size(); ++i) {
        const WaitedProcess& process = report.waitingFor[i];
        out += i ? ",\n    {" : "\n    {";
        out += "\"id\": " + number(process.id);
        out += ", \"name\": " + JsonString(process.name);
        out += ", \"path\": " + JsonOptional(process.path, string);
        out += ", \"session\": " + JsonOptional(process.session, number);
        out += ", \"user\": " + JsonOptional(process.user, string);
        out += ", \"opensToWait\": " + boolean(process.opensToWait);
        out += ", \"openError\": " + number(process.openError) + "}";
    }
    out += report.waitingFor.empty() ? "],\n" : "\n  ],\n";
    out += "  \"waitsOnThemAtOnce\": " + boolean(WaitsOnThemAtOnce(report)) + ",\n";
    out += "  \"preview\": ";
    if (!report.preview) {
        out += "null,\n";
    } else {
        const Preview& preview = *report.preview;
        const auto list = [](const std::vector<Text>& texts) {
            std::string items = "[";
            for (std::size_t i = 0; i < texts.size(); ++i) items += (i ? ", " : "") + JsonString(texts[i]);
            return items + "]";
        };
        out += "{\n";
        out += "    \"rawArguments\": " + JsonString(preview.rawArguments) + ",\n";
        out += "    \"parameters\": " + JsonString(preview.parameters) + ",\n";
        out += "    \"arguments\": " + list(preview.arguments) + ",\n";
        out += "    \"notes\": " + list(preview.notes) + "\n";
        out += "  },\n";
    }
    out += std::string("  \"verdict\": \"") + VerdictName(outcome) + "\",\n";
    out += "  \"exitCode\": " + std::to_string(static_cast<int>(outcome)) + "\n";
    return out + "}\n";
}

std::vector<TextView> ConsolePieces(TextView text, std::size_t most) {
    std::vector<TextView> pieces;
    while (!text.empty()) {
        std::size_t size = std::min(text.size(), most);
        // A pair that the cut would split goes whole into the next piece.
        if (size < text.size() && size > 1 && IsHighSurrogate(text[size - 1]) && IsLowSurrogate(text[size])) --size;
        pieces.push_back(text.substr(0, size));
        text.remove_prefix(size);
    }
    return pieces;
}

std::string Utf8(TextView text) {
    std::string out;
    ForEachCodePoint(
        text, [&](char16_t u) { AppendUtf8(out, IsHighSurrogate(u) || IsLowSurrogate(u) ? 0xFFFD : u); },
        [&](std::uint32_t codePoint) { AppendUtf8(out, codePoint); });
    return out;
}

}  // namespace check
