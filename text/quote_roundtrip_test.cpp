// QuoteArgument against the platform's own parser: whatever the arguments,
// a launcher that splits its command line with CommandLineToArgvW must get
// back exactly the list that was quoted. Windows build only (runs under Wine).
#include "text/text.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using Arguments = std::vector<Text>;

constexpr int kGeneratedLists = 100000;
constexpr std::uint32_t kSeed = 20261212;

// Units chosen to hit every rule of both parsers: blanks of all kinds, runs of
// backslashes, quotes, non-ASCII letters, paired and lone surrogates.
constexpr char16_t kAlphabet[] = {
    u' ', u' ', u'\t', u'\t', u'\\', u'\\', u'\\', u'\\', u'"', u'"', u'"', u'a', u'b', u'-',
    u'/', u':', u'%', u'\x01', u'\n', u'\r', u'\x1f', u'\x7f', u'\u00e9', u'\u540d', u'\u3000',
    u'\xd800', u'\xdbff', u'\xdc00', u'\xdfff', u'\xfeff',
};

class Generator {
public:
    explicit Generator(std::uint32_t seed) : random_(seed) {}

    std::size_t Below(std::size_t n) { return random_() % n; }

    Text Units(std::size_t maxLength) {
        Text text;
        for (std::size_t n = Below(maxLength + 1); n > 0; --n) {
            text.push_back(kAlphabet[Below(std::size(kAlphabet))]);
        }
        return text;
    }

    Arguments List() {
        Arguments list(Below(6));
        for (Text& argument : list) argument = Units(10);
        return list;
    }

private:
    std::mt19937 random_;
};

Text JoinQuoted(const Arguments& arguments) {
    Text line = u"prog.exe";
    for (const Text& argument : arguments) {
        line += u' ';
        line += QuoteArgument(argument);
    }
    return line;
}

// The arguments after the program's name, as the platform splits the line.
std::optional<Arguments> PlatformSplit(const Text& line) {
    const std::wstring wide(line.begin(), line.end());
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(wide.c_str(), &count);
    if (argv == nullptr) return std::nullopt;
    Arguments arguments;
    for (int i = 1; i < count; ++i) {
        const std::wstring argument(argv[i]);
        arguments.emplace_back(argument.begin(), argument.end());
    }
    LocalFree(argv);
    return arguments;
}

// Runs `check` on `count` generated cases; reports how many failed and the first one.
template <typename Check>
void ExpectAllHold(int count, Check check) {
    int failures = 0;
    std::string firstFailure;
    for (int i = 0; i < count; ++i) {
        std::string failure = check();
        if (!failure.empty() && failures++ == 0) firstFailure = failure;
    }
    EXPECT_EQ(failures, 0) << "first failure: " << firstFailure;
}

TEST(QuoteArgumentRoundTrip, CommandLineToArgvWGivesBackEveryGeneratedList) {
    Generator generate(kSeed);
    ExpectAllHold(kGeneratedLists, [&]() -> std::string {
        const Arguments list = generate.List();
        const Text line = JoinQuoted(list);
        const std::optional<Arguments> parsed = PlatformSplit(line);
        if (parsed == list) return {};
        return "line " + testing::PrintToString(line) + " expected " + testing::PrintToString(list) +
               " got " + testing::PrintToString(parsed.value_or(Arguments{u"<parse failed>"}));
    });
}

TEST(QuoteArgumentRoundTrip, ArgumentsOfAnyRawLineReachTheLauncherUnchanged) {
    Generator generate(kSeed + 1);
    ExpectAllHold(kGeneratedLists, [&]() -> std::string {
        const Text raw = generate.Units(40);
        const Arguments split = SplitArguments(raw);
        const Text line = JoinQuoted(split);
        const std::optional<Arguments> parsed = PlatformSplit(line);
        if (parsed == split) return {};
        return "raw " + testing::PrintToString(raw) + " split " + testing::PrintToString(split) +
               " got " + testing::PrintToString(parsed.value_or(Arguments{u"<parse failed>"}));
    });
}

TEST(QuoteArgumentRoundTrip, KnownHardCasesSurvive) {
    const Arguments hard[] = {
        {u""},
        {u"", u""},
        {u" "},
        {u"\""},
        {u"\"\""},
        {u"\\"},
        {u"\\\\\""},
        {u"C:\\My Docs\\f.txt"},
        {u"C:\\My Dir\\", u"next"},
        {u"a\\\\\\\"b c", u"\\\\"},
        {u"report -x", u"-y"},
    };
    for (const Arguments& list : hard) {
        const Text line = JoinQuoted(list);
        SCOPED_TRACE(testing::PrintToString(line));
        EXPECT_EQ(PlatformSplit(line), list);
    }
}

}  // namespace
