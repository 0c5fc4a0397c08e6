#include "text/text.h"

#include <algorithm>

namespace {

constexpr char16_t kQuote = u'"';
constexpr char16_t kBackslash = u'\\';
constexpr char16_t kColon = u':';

bool IsSeparator(char16_t unit) { return unit == kBackslash || unit == kColon; }

// Index of the last '\' or ':', or npos.
std::size_t LastSeparator(TextView path) {
    for (std::size_t i = path.size(); i-- > 0;) {
        if (IsSeparator(path[i])) return i;
    }
    return TextView::npos;
}

}  // namespace

// Callers may hand us a line without U+0000, so the view's length bounds it too.
TextView UpToTerminator(TextView line) {
    return line.substr(0, std::min(line.find(u'\0'), line.size()));
}

Token NextArgument(TextView rawLine, std::size_t position) {
    const TextView line = UpToTerminator(rawLine);
    const std::size_t end = line.size();
    std::size_t at = std::min(position, end);

    // Any mix of blanks and empty quote pairs between tokens is skipped.
    for (;;) {
        while (at < end && IsBlank(line[at])) ++at;
        if (at + 1 < end && line[at] == kQuote && line[at + 1] == kQuote) {
            at += 2;
            continue;
        }
        break;
    }

    Text argument;
    while (at < end && line[at] > u' ') {
        if (line[at] == kQuote) {
            const std::size_t start = at + 1;
            const std::size_t close = std::min(line.find(kQuote, start), end);
            argument.append(line.substr(start, close - start));
            at = close < end ? close + 1 : end;
        } else {
            argument.push_back(line[at]);
            ++at;
        }
    }
    return {std::move(argument), at};
}

std::vector<Text> SplitArguments(TextView line) {
    std::vector<Text> arguments;
    std::size_t position = NextArgument(line, 0).position;  // the program's own name
    for (;;) {
        Token token = NextArgument(line, position);
        // Only the end of the line gives an empty token.
        if (token.argument.empty()) break;
        arguments.push_back(std::move(token.argument));
        position = token.position;
    }
    return arguments;
}

Text TrimBlanks(TextView text) {
    const auto isTrimmed = [](char16_t unit) { return unit <= u' '; };
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && isTrimmed(text[first])) ++first;
    while (last > first && isTrimmed(text[last - 1])) --last;
    return Text(text.substr(first, last - first));
}

Text DirectoryPart(TextView path) {
    const std::size_t separator = LastSeparator(path);
    if (separator == TextView::npos) return Text();
    // Keep the separator of a root ("X:\", the first "\" of "\\", a lone "\");
    // drop the one that follows an ordinary component.
    const bool dropSeparator = separator > 0 && path[separator] == kBackslash &&
                               !IsSeparator(path[separator - 1]);
    return Text(path.substr(0, dropSeparator ? separator : separator + 1));
}

Text FileNamePart(TextView path) {
    const std::size_t separator = LastSeparator(path);
    return Text(separator == TextView::npos ? path : path.substr(separator + 1));
}

Text AsciiUpper(TextView text) {
    Text upper(text);
    for (char16_t& unit : upper) {
        if (unit >= u'a' && unit <= u'z') unit = static_cast<char16_t>(unit - 0x20);
    }
    return upper;
}

Text QuoteArgument(TextView argument) {
    const bool needsQuotes =
        argument.empty() || std::any_of(argument.begin(), argument.end(), [](char16_t unit) {
            return IsBlank(unit) || unit == kQuote;
        });
    if (!needsQuotes) return Text(argument);

    // Without a quote inside, trailing backslashes go after the closing quote,
    // where no family of parsers reads them as an escape: CommandLineToArgvW
    // and the C runtime keep backslashes that no quote follows, and runtimes
    // that read quotes as toggles never escape anything.
    if (argument.find(kQuote) == TextView::npos) {
        const std::size_t body = argument.find_last_not_of(kBackslash) + 1;  // npos + 1 == 0
        Text quoted(1, kQuote);
        quoted.append(argument.substr(0, body));
        quoted.push_back(kQuote);
        quoted.append(argument.substr(body));
        return quoted;
    }

    // Backslashes are literal unless a quote follows them; then each one must
    // be doubled, and the quote itself escaped (or, at the end, the closing
    // quote left unescaped).
    Text quoted(1, kQuote);
    std::size_t backslashes = 0;
    for (const char16_t unit : argument) {
        if (unit == kBackslash) {
            ++backslashes;
            continue;
        }
        if (unit == kQuote) {
            quoted.append(2 * backslashes + 1, kBackslash);
        } else {
            quoted.append(backslashes, kBackslash);
        }
        quoted.push_back(unit);
        backslashes = 0;
    }
    quoted.append(2 * backslashes, kBackslash);
    quoted.push_back(kQuote);
    return quoted;
}
