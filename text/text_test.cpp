// The text rules, case by case. Built and run natively and under Wine.
#include "text/text.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

using Arguments = std::vector<Text>;

// A literal that may hold U+0000: the length comes from the array, not the terminator.
template <std::size_t N>
Text Units(const char16_t (&literal)[N]) {
    return Text(literal, N - 1);
}

// A table of cases: `function(input)` must give `expected` for every row.
template <typename Expected, typename Function>
void ExpectRows(Function function, const std::vector<std::pair<Text, Expected>>& rows) {
    for (const auto& [input, expected] : rows) {
        SCOPED_TRACE(testing::PrintToString(input));
        EXPECT_EQ(function(input), expected);
    }
}

TEST(SplitArguments, FollowsTheQuoteAndBlankRules) {
    ExpectRows<Arguments>(SplitArguments, {
        {u"r.exe", {}},
        {u"", {}},
        {u"r.exe a b", {u"a", u"b"}},
        {u"r.exe \"a b\" c", {u"a b", u"c"}},
        {u"r.exe \"\" x", {u"x"}},
        {u"r.exe \"\"\"\"", {}},
        {u"r.exe \"a\"\"b\"", {u"ab"}},
        {u"r.exe x\"y z\"w", {u"xy zw"}},
        {u"r.exe \" \"", {u" "}},
        {u"r.exe a \"", {u"a"}},
        {u"r.exe \"abc def", {u"abc def"}},
        {u"r.exe a\"", {u"a"}},
        {u"r.exe \"a\"b\"c", {u"abc"}},
        {u"r.exe \"\"\"a\"", {u"a"}},         // the pair is skipped, then "a" is quoted
        {u"r.exe a\"\"b", {u"ab"}},           // an empty pair inside a token adds nothing
        {u"r.exe \"\" \"\" \"\"", {}},
        {u"r.exe \"\"a", {u"a"}},
        // No escapes: a backslash is an ordinary unit, even before a quote.
        {u"r.exe a\\\"b c\"", {u"a\\b c"}},
        {u"r.exe C:\\dir\\ x", {u"C:\\dir\\", u"x"}},
        // The program's name is cut by the same rules.
        {u"\"C:\\P\\App\\x\\r.exe\"", {}},
        {u"\"C:\\P\\App\\x\\r.exe\" a", {u"a"}},
        {u"C:\\Program Files\\r.exe a", {u"Files\\r.exe", u"a"}},
        {u"\"C:\\Program Files\\r.exe\"a b", {u"b"}},
        {u"  \"\" r.exe a", {u"a"}},
        // Tabs and control units separate outside quotes and are kept inside.
        {u"r.exe\ta\tb", {u"a", u"b"}},
        {u"r.exe \x01" u"a\x1f" u"b\x20", {u"a", u"b"}},
        {u"r.exe \"\ta\x01" u"b\n\"", {u"\ta\x01" u"b\n"}},
        {u"r.exe \x7f", {u"\x7f"}},
        // Non-ASCII and lone surrogates are ordinary units.
        {u"r.exe \u00e9t\u00e9 \"\u540d \u524d\"", {u"\u00e9t\u00e9", u"\u540d \u524d"}},
        {u"r.exe \xd800 \xdc00x \"\xdbff\"", {u"\xd800", u"\xdc00x", u"\xdbff"}},
        {u"r.exe \u3000a", {u"\u3000a"}},  // an ideographic space is not a blank
    });
}

TEST(SplitArguments, StopsAtTheFirstNulUnit) {
    ExpectRows<Arguments>(SplitArguments, {
        {Units(u"r.exe a\0b"), {u"a"}},
        {Units(u"r.exe a \0 b"), {u"a"}},
        {Units(u"r.exe \"a\0 b\" c"), {u"a"}},
        {Units(u"\0r.exe a"), {}},
        {Units(u"r.exe\0 a"), {}},
    });
}

TEST(SplitArguments, ReadsNoFurtherThanTheViewWhenTheLineHasNoNul) {
    // The view ends inside an open quote and inside a token: nothing past it counts.
    const Text storage = u"r.exe \"a b\" cd";
    EXPECT_EQ(SplitArguments(TextView(storage).substr(0, 9)), (Arguments{u"a "}));
    EXPECT_EQ(SplitArguments(TextView(storage).substr(0, 13)), (Arguments{u"a b", u"c"}));
    EXPECT_EQ(SplitArguments(TextView(storage).substr(0, 0)), Arguments{});
}

TEST(NextArgument, ReturnsWhereCollectingStopped) {
    struct Case {
        Text line;
        std::size_t position;
        Text argument;
        std::size_t next;
    };
    const Case cases[] = {
        {u"r.exe a b", 0, u"r.exe", 5},
        {u"r.exe a b", 5, u"a", 7},
        {u"r.exe a b", 7, u"b", 9},
        {u"r.exe a b", 9, u"", 9},
        {u"r.exe a b", 40, u"", 9},          // past the end: the end
        {u"r.exe x\"y z\"w q", 5, u"xy zw", 13},
        {u"r.exe \"open", 5, u"open", 11},   // an unclosed quote runs to the end
        {u"r.exe \"", 5, u"", 7},
        {u"r.exe \"\" \"\"", 5, u"", 11},
        {Units(u"a\0bc"), 0, u"a", 1},
        {Units(u"a\0bc"), 2, u"", 1},        // nothing after the NUL is part of the line
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.line) + " from " + std::to_string(c.position));
        const Token token = NextArgument(c.line, c.position);
        EXPECT_EQ(token.argument, c.argument);
        EXPECT_EQ(token.position, c.next);
    }
}

TEST(TrimBlanks, RemovesUnitsUpToSpaceAtBothEndsOnly) {
    ExpectRows<Text>(TrimBlanks, {
        {u"   ", u""},
        {u"", u""},
        {u" a b ", u"a b"},
        {u"a b", u"a b"},
        {u"\t\r\n a\tb \x01\x1f", u"a\tb"},
        {Units(u"\0a\0"), u"a"},
        {Units(u"a\0b"), Units(u"a\0b")},
        {u"\x21x\x7f", u"\x21x\x7f"},
        {u"\u3000a\u3000", u"\u3000a\u3000"},  // only units up to U+0020 go
        {u"\"\" ", u"\"\""},
    });
}

TEST(DirectoryPart, DropsOneComponentAndStopsAtRoots) {
    ExpectRows<Text>(DirectoryPart, {
        {u"X:\\Pkg\\App\\tool\\r.exe", u"X:\\Pkg\\App\\tool"},
        {u"X:\\Pkg\\App\\tool", u"X:\\Pkg\\App"},
        {u"X:\\Pkg\\App", u"X:\\Pkg"},
        {u"X:\\A", u"X:\\"},
        {u"X:\\", u"X:\\"},
        {u"X:", u"X:"},
        {u"C:r.exe", u"C:"},
        {u"\\\\srv\\share\\A", u"\\\\srv\\share"},
        {u"\\\\srv\\share", u"\\\\srv"},
        {u"\\\\srv", u"\\\\"},
        {u"\\\\", u"\\\\"},
        {u"\\r.exe", u"\\"},
        {u"\\", u"\\"},
        {u"r.exe", u""},
        {u"", u""},
        {u"a\\b", u"a"},
        {u"X:\\Pkg\\", u"X:\\Pkg"},            // a trailing separator goes first
        {u"X:\\Pkg\\\\r.exe", u"X:\\Pkg\\\\"}, // a doubled one stays whole
        {u"\\\\?\\C:\\Pkg\\r.exe", u"\\\\?\\C:\\Pkg"},
        {u"\\\\?\\C:\\r.exe", u"\\\\?\\C:\\"},
        {u"C:\\P\u00e4ket \u540d\\r.exe", u"C:\\P\u00e4ket \u540d"},
        {u"C:\\a/b", u"C:\\"},                  // '/' is not a separator here
    });
}

TEST(DirectoryPart, ThreeTimesOverGivesThePackageRoot) {
    const auto threeTimes = [](TextView path) { return DirectoryPart(DirectoryPart(DirectoryPart(path))); };
    ExpectRows<Text>(threeTimes, {
        {u"X:\\Pkg\\App\\tool\\r.exe", u"X:\\Pkg"},
        {u"X:\\App\\tool\\r.exe", u"X:\\"},
        {u"X:\\A\\r.exe", u"X:\\"},
        {u"X:\\r.exe", u"X:\\"},
        {u"\\\\srv\\share\\Pkg\\App\\tool\\r.exe", u"\\\\srv\\share\\Pkg"},
        {u"\\\\srv\\share\\App\\tool\\r.exe", u"\\\\srv\\share"},
        {u"\\\\srv\\r.exe", u"\\\\"},
    });
}

TEST(FileNamePart, TakesWhatFollowsTheLastSeparator) {
    ExpectRows<Text>(FileNamePart, {
        {u"C:\\A\\B.exe", u"B.exe"},
        {u"C:B.exe", u"B.exe"},
        {u"B.exe", u"B.exe"},
        {u"C:\\A\\", u""},
        {u"C:", u""},
        {u"", u""},
        {u"\\\\srv\\share\\Tarnquill.exe", u"Tarnquill.exe"},
        {u"a/b.exe", u"a/b.exe"},
    });
}

TEST(AsciiUpper, UpperCasesTheAsciiLettersOnly) {
    ExpectRows<Text>(AsciiUpper, {
        {u"launcher.Exe", u"LAUNCHER.EXE"},
        {u"az AZ `{@[", u"AZ AZ `{@["},
        {u"\u00e9\u00df\u0131\u00ff", u"\u00e9\u00df\u0131\u00ff"},
        {u"\xd83d\xde00x", u"\xd83d\xde00X"},
        {Units(u"a\0b"), Units(u"A\0B")},
        {u"", u""},
    });
}

TEST(AsciiUpper, KeepsNamesThatDifferInANonAsciiLetterApart) {
    EXPECT_NE(AsciiUpper(u"T\u00e4rnquill.exe"), AsciiUpper(u"T\u00c4rnquill.exe"));
    EXPECT_EQ(AsciiUpper(u"tarnquill.EXE"), AsciiUpper(u"Tarnquill.exe"));
}

TEST(QuoteArgument, LeavesPlainArgumentsAlone) {
    for (const Text plain : {u"a", u"-x", u"C:\\dir\\", u"\\\\srv\\s", u"\u00e9\xd800", u"%1", u"a\\\\b"}) {
        SCOPED_TRACE(testing::PrintToString(plain));
        EXPECT_EQ(QuoteArgument(plain), plain);
    }
}

TEST(QuoteArgument, QuotesBlanksQuotesAndEmptyAndEscapesBackslashesBeforeQuotes) {
    ExpectRows<Text>(QuoteArgument, {
        {u"", u"\"\""},
        {u" ", u"\" \""},
        {u"C:\\My Docs\\f.txt", u"\"C:\\My Docs\\f.txt\""},
        {u"report -x", u"\"report -x\""},
        {u"a\tb", u"\"a\tb\""},
        {u"a\x01", u"\"a\x01\""},
        {u"\"", u"\"\\\"\""},
        {u"a\"b", u"\"a\\\"b\""},
        {u"a\\\"b", u"\"a\\\\\\\"b\""},          // one backslash before a quote: 3
        {u"a\\\\\"b", u"\"a\\\\\\\\\\\"b\""},    // two: 5
        {u"a\\b c", u"\"a\\b c\""},              // backslashes elsewhere stay
        {u"\\\" \\", u"\"\\\\\\\" \\\\\""},       // with a quote inside: trailing doubled
    });
}

// Without a quote inside, trailing backslashes stand after the closing quote,
// where CommandLineToArgvW, the C runtime and toggle-rule runtimes all read
// them as plain backslashes.
TEST(QuoteArgument, PutsTrailingBackslashesAfterTheClosingQuote) {
    ExpectRows<Text>(QuoteArgument, {
        {u"C:\\My Docs\\", u"\"C:\\My Docs\"\\"},
        {u"a b\\\\", u"\"a b\"\\\\"},
        {u"\\\\srv\\my share\\", u"\"\\\\srv\\my share\"\\"},
        {u"\\ \\", u"\"\\ \"\\"},
        {u"\t\\\\\\", u"\"\t\"\\\\\\"},
        {u"\u540d \u524d\\", u"\"\u540d \u524d\"\\"},
    });
}

}  // namespace
