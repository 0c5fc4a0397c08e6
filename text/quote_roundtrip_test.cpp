// QuoteArgument against the parsers a launcher may split its command line
// with. Whatever the arguments, a launcher on CommandLineToArgvW or on a C
// runtime (msvcrt's __wgetmainargs, ucrtbase's wide argv) gets back exactly
// the list that was quoted; one whose runtime reads quotes as toggles and
// backslashes as plain units (the tool's own rules, SplitArguments) gets it
// back whenever no argument holds a quote, which is every list the tool
// passes on. Windows build only (runs under Wine).
#include "text/text.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include "testing/package_harness.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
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

    // What the tool itself passes on: no quote, no empty argument.
    Arguments ListWithoutQuotes() {
        Arguments list = List();
        for (Text& argument : list) {
            std::replace(argument.begin(), argument.end(), u'"', u'\\');
            if (argument.empty()) argument = u"x";
        }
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

// The arguments after the program's name, by the tool's own rules: quotes
// toggle, backslashes are plain.
std::optional<Arguments> ToggleSplit(const Text& line) { return SplitArguments(line); }

// How msvcrt and ucrtbase split `line`, as the argument reader started with
// it prints them.
struct RuntimeSplits {
    std::optional<Arguments> msvcrt;
    std::optional<Arguments> ucrtbase;
};

std::optional<Arguments> ReadList(const Text& fields, std::size_t& at) {
    const auto field = [&]() -> std::optional<Text> {
        const std::size_t end = fields.find(u'\0', at);
        if (end == Text::npos) return std::nullopt;
        Text text = fields.substr(at, end - at);
        at = end + 1;
        return text;
    };
    const std::optional<Text> count = field();
    if (!count || count->empty() || (*count)[0] == u'-') return std::nullopt;
    Arguments arguments;
    for (int n = std::stoi(std::string(count->begin(), count->end())); n > 0; --n) {
        std::optional<Text> argument = field();
        if (!argument) return std::nullopt;
        arguments.push_back(std::move(*argument));
    }
    if (arguments.empty()) return std::nullopt;
    arguments.erase(arguments.begin());  // the program's own name
    return arguments;
}

RuntimeSplits RuntimeSplit(const Text& line) {
    static const std::wstring reader = harness::BuiltProgram(L"argv_reader.exe");
    const harness::CapturedRun run = harness::RunCaptured(reader, harness::ToWide(line));
    RuntimeSplits splits;
    if (run.exitCode != 0u || run.output.size() % 2 != 0) return splits;
    Text fields(run.output.size() / 2, u'\0');
    std::memcpy(fields.data(), run.output.data(), run.output.size());
    std::size_t at = 0;
    splits.msvcrt = ReadList(fields, at);
    splits.ucrtbase = ReadList(fields, at);
    return splits;
}

std::string Show(const std::optional<Arguments>& arguments) {
    return arguments ? testing::PrintToString(*arguments) : "<could not be read>";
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

TEST(QuoteArgumentRoundTrip, ToggleRulesGiveBackEveryGeneratedListWithoutQuotes) {
    Generator generate(kSeed + 2);
    ExpectAllHold(kGeneratedLists, [&]() -> std::string {
        const Arguments list = generate.ListWithoutQuotes();
        const Text line = JoinQuoted(list);
        if (ToggleSplit(line) == list) return {};
        return "line " + testing::PrintToString(line) + " expected " + testing::PrintToString(list) +
               " got " + Show(ToggleSplit(line));
    });
}

// A process per line: the runtimes read their own command line once, when
// they start. In the 64-bit build only: where the 32-bit suites run in an
// emulated machine, each process takes seconds to start, and Wine's runtimes
// split a line by the same code in both builds.
constexpr bool kRuntimesHere = sizeof(void*) == 8;
constexpr int kRuntimeLists = 40;
constexpr const char* kRuntimesElsewhere = "the C runtimes are read back in the 64-bit build";

// Trailing backslashes, UNC paths, tabs and non-ASCII text.
const Arguments kFixed[] = {
    {u"C:\\My Docs\\"},
    {u"C:\\My Docs\\", u"next"},
    {u"\\\\srv\\my share\\", u"\\\\srv\\share\\"},
    {u"a\tb\\\\", u"\t"},
    {u"\u00e9t\u00e9 \u540d\\", u"\u540d \u524d"},
    {u"report -x", u"-y", u"C:\\dir\\"},
    {u" "},
};

// Empty arguments, quotes and backslashes before quotes.
const Arguments kHard[] = {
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

TEST(QuoteArgumentRoundTrip, CRuntimesGiveBackGeneratedLists) {
    if (!kRuntimesHere) GTEST_SKIP() << kRuntimesElsewhere;
    Generator generate(kSeed + 3);
    ExpectAllHold(kRuntimeLists, [&]() -> std::string {
        // Every other list without quotes, the tool's own kind.
        static int turn = 0;
        const Arguments list = turn++ % 2 ? generate.List() : generate.ListWithoutQuotes();
        const Text line = JoinQuoted(list);
        const RuntimeSplits splits = RuntimeSplit(line);
        if (splits.msvcrt == list && splits.ucrtbase == list) return {};
        return "line " + testing::PrintToString(line) + " expected " + testing::PrintToString(list) +
               " msvcrt " + Show(splits.msvcrt) + " ucrtbase " + Show(splits.ucrtbase);
    });
}

TEST(QuoteArgumentRoundTrip, CRuntimesReadTheFixedAndHardCases) {
    if (!kRuntimesHere) GTEST_SKIP() << kRuntimesElsewhere;
    for (const auto& cases : {std::vector<Arguments>(std::begin(kFixed), std::end(kFixed)),
                              std::vector<Arguments>(std::begin(kHard), std::end(kHard))}) {
        for (const Arguments& list : cases) {
            const Text line = JoinQuoted(list);
            SCOPED_TRACE(testing::PrintToString(line));
            const RuntimeSplits splits = RuntimeSplit(line);
            EXPECT_EQ(splits.msvcrt, list) << Show(splits.msvcrt);
            EXPECT_EQ(splits.ucrtbase, list) << Show(splits.ucrtbase);
        }
    }
}

TEST(QuoteArgumentRoundTrip, CommandLineToArgvWAndToggleRulesReadTheFixedCases) {
    for (const Arguments& list : kFixed) {
        const Text line = JoinQuoted(list);
        SCOPED_TRACE(testing::PrintToString(line));
        EXPECT_EQ(PlatformSplit(line), list);
        EXPECT_EQ(ToggleSplit(line), list);
    }
}

TEST(QuoteArgumentRoundTrip, KnownHardCasesSurvive) {
    for (const Arguments& list : kHard) {
        const Text line = JoinQuoted(list);
        SCOPED_TRACE(testing::PrintToString(line));
        EXPECT_EQ(PlatformSplit(line), list);
    }
}

}  // namespace
