// RelauncherCheck's report logic, in every build: its command line, the
// verdict, the notes on arguments, and the JSON and text forms. The program
// itself, on real processes and the real tool: relauncher_check_wine_test.
#include "check/check_report.h"

#include <gtest/gtest.h>

#include "testing/json_reader.h"

namespace {

using namespace std::string_literals;
using check::Outcome;
using check::Report;
using check::WaitedProcess;

std::string Show(const Text& text) { return testing::PrintToString(text); }

TEST(CheckOptions, ReadsItsOwnCommandLineByTheToolsRules) {
    struct Case {
        Text line;
        std::optional<Text> tool;
        bool json;
        std::optional<Text> raw;
    };
    const Case cases[] = {
        {u"RelauncherCheck.exe", std::nullopt, false, std::nullopt},
        {u"\"C:\\P Q\\RelauncherCheck.exe\" --json", std::nullopt, true, std::nullopt},
        {u"c.exe --tool \"C:\\My Pkg\\App\\tool\\Relauncher.exe\" --json", u"C:\\My Pkg\\App\\tool\\Relauncher.exe", true, std::nullopt},
        {u"c.exe --", std::nullopt, false, u""},
        {u"c.exe -- a \"b c\"", std::nullopt, false, u" a \"b c\""},
        // After "--" everything is the tool's, options and U+0000 end included.
        {u"c.exe --json --\t--tool x\"\0 ignored"s, std::nullopt, true, u"\t--tool x\""},
        {u"c.exe --tool t.exe -- --json", u"t.exe", false, u" --json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Show(c.line));
        const check::ParsedOptions parsed = check::ParseOptions(c.line);
        ASSERT_TRUE(parsed.options) << Show(parsed.error);
        EXPECT_EQ(parsed.options->tool, c.tool);
        EXPECT_EQ(parsed.options->json, c.json);
        EXPECT_EQ(parsed.options->rawArguments, c.raw);
    }
}

TEST(CheckOptions, RefusesWhatItDoesNotKnow) {
    for (const Text line : {u"c.exe --verbose", u"c.exe somewhere", u"c.exe --tool", u"c.exe --tool a --tool b",
                            u"c.exe --json=1", u"c.exe -\u00e9"}) {
        SCOPED_TRACE(Show(line));
        const check::ParsedOptions parsed = check::ParseOptions(line);
        EXPECT_FALSE(parsed.options);
        EXPECT_FALSE(parsed.error.empty());
        EXPECT_EQ(parsed.error.find(u'\n'), Text::npos) << "one line";
    }
    EXPECT_TRUE(check::ParseOptions(u"c.exe /?").options->help);
    EXPECT_TRUE(check::ParseOptions(u"c.exe --help").options->help);
}

Report ReadyReport() {
    Report report;
    report.version = u"1.0.0";
    report.tool = u"X:\\Pkg\\App\\tool\\Relauncher.exe";
    report.packageRoot = u"X:\\Pkg";
    report.launcher = u"X:\\Pkg\\Tarnquill.exe";
    report.launcherExists = true;
    return report;
}

WaitedProcess Launcher(std::uint32_t id, bool opensToWait = true) {
    WaitedProcess process;
    process.id = id;
    process.name = u"Tarnquill.exe";
    process.path = u"C:\\Other\\Tarnquill.exe";
    process.session = 1;
    process.user = u"HOST\\ann";
    process.opensToWait = opensToWait;
    process.openError = opensToWait ? 0 : 5;
    return process;
}

TEST(CheckVerdict, NoLaunchOutweighsWaitingWhichOutweighsRestarting) {
    Report report = ReadyReport();
    EXPECT_EQ(check::Verdict(report), Outcome::RestartsNow);
    report.waitingFor = {Launcher(40)};
    EXPECT_EQ(check::Verdict(report), Outcome::Waits);
    report.launcherExists = false;
    EXPECT_EQ(check::Verdict(report), Outcome::NoLaunch);
    report = ReadyReport();
    report.ownPathReadable = false;
    EXPECT_EQ(check::Verdict(report), Outcome::NoLaunch);
}

TEST(CheckFiles, OnlyANotFoundErrorSaysAFileIsNotThere) {
    struct Case {
        std::uint32_t error;
        bool notThere;
    };
    const Case cases[] = {
        {2, true},     // ERROR_FILE_NOT_FOUND
        {3, true},     // ERROR_PATH_NOT_FOUND
        {15, true},    // ERROR_INVALID_DRIVE
        {53, true},    // ERROR_BAD_NETPATH
        {67, true},    // ERROR_BAD_NET_NAME
        {5, false},    // ERROR_ACCESS_DENIED
        {21, false},   // ERROR_NOT_READY: a drive without its medium
        {32, false},   // ERROR_SHARING_VIOLATION
        {123, false},  // ERROR_INVALID_NAME
        {1920, false}, // ERROR_CANT_ACCESS_FILE
        {0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(check::MeansNotThere(c.error), c.notThere) << c.error;
    }
}

TEST(CheckFiles, ALauncherThatCannotBeExaminedIsSaidSoWithItsError) {
    Report report = ReadyReport();
    report.launcherExists = false;
    report.launcherError = 5;
    const Text text = check::FormatText(report);
    EXPECT_NE(text.find(u"X:\\Pkg\\Tarnquill.exe (cannot be examined: error 5;"), Text::npos) << Show(text);
    EXPECT_EQ(text.find(u"MISSING"), Text::npos) << Show(text);
    EXPECT_NE(text.find(u"may not reopen the launcher"), Text::npos) << Show(text);
    EXPECT_NE(text.find(u"(exit code 2)"), Text::npos) << Show(text);
    const std::optional<json::Value> json = json::Parse(check::FormatJson(report));
    ASSERT_TRUE(json);
    EXPECT_FALSE((*json)["launcherExists"].boolean);
    EXPECT_EQ((*json)["launcherError"].number, 5);
    EXPECT_EQ((*json)["verdict"].string, u"no-launch");
    EXPECT_EQ((*json)["exitCode"].number, 2);

    // Where it could be examined, whether there or not, the error is 0.
    const std::optional<json::Value> ready = json::Parse(check::FormatJson(ReadyReport()));
    ASSERT_TRUE(ready);
    EXPECT_EQ((*ready)["launcherError"].number, 0);
}

TEST(CheckAccounts, ReadsEachNameUpToItsEnd) {
    // The buffers as LookupAccountSidW leaves them: each name ended by U+0000,
    // whatever stands after it.
    const Text garbage = u"\u00e9\xD800zz";
    EXPECT_EQ(check::AccountName(u"HOST"s + u'\0' + garbage, u"ann"s + u'\0' + garbage), u"HOST\\ann");
    EXPECT_EQ(check::AccountName(u"NT AUTHORITY"s + u'\0', u"SYSTEM"s + u'\0' + u'\0'), u"NT AUTHORITY\\SYSTEM");
    EXPECT_EQ(check::AccountName(u"\u540d"s + u'\0', u"\u00e9t\u00e9"s + u'\0'), u"\u540d\\\u00e9t\u00e9");
    // A buffer filled to its end, without U+0000, is taken whole.
    EXPECT_EQ(check::AccountName(u"D", u"n"), u"D\\n");
}

TEST(CheckVerdict, WaitsAtOnceOnlyWhenItCanOpenAllOfAtMost64) {
    Report report = ReadyReport();
    report.waitingFor.assign(64, Launcher(40));
    EXPECT_TRUE(check::WaitsOnThemAtOnce(report));
    report.waitingFor.push_back(Launcher(41));
    EXPECT_FALSE(check::WaitsOnThemAtOnce(report));
    report.waitingFor = {Launcher(40), Launcher(41, false)};
    EXPECT_FALSE(check::WaitsOnThemAtOnce(report));
}

TEST(CheckNotes, PointAtWhereTheToolsRulesSurpriseACaller) {
    struct Case {
        Text raw;
        std::vector<Text> mentions;   // one note for each, holding this text
    };
    const Case cases[] = {
        {u" a \"b c\" d", {}},
        {u"", {}},
        {u" \"C:\\My Docs\\\" next", {u"backslash"}},
        {u" x \"", {u"never closed"}},
        {u" \"a b", {u"never closed"}},
        {u" \"\" x", {u"Empty quotes"}},
        {u" a\"\"b", {}},   // quotes inside a word join its runs
        {u" C:\\Program Files\\App\\x.txt -v", {u"\"C:\\Program\" and \"Files\\App\\x.txt\""}},
        {u" \\\\srv\\my share\\f", {u"\"\\\\srv\\my\" and \"share\\f\""}},
        {u" C:\\a.txt -v /x", {}},
        {u" C:\\Users\\ann\\My Report.docx", {u"\"C:\\Users\\ann\\My\" and \"Report.docx\""}},
        {u" C:\\file.txt second", {}},
        {u" C:\\a.txt D:\\b.txt", {}},
        {u" \"C:\\Program Files\\x\" y", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Show(c.raw));
        const std::vector<Text> notes = check::ArgumentNotes(c.raw);
        ASSERT_EQ(notes.size(), c.mentions.size());
        for (std::size_t i = 0; i < notes.size(); ++i) {
            EXPECT_NE(notes[i].find(c.mentions[i]), Text::npos) << Show(notes[i]);
        }
    }
}

Report FullReport() {
    Report report = ReadyReport();
    report.tool = u"X:\\P\u00e4ck \u540d\\App\\tool\\Relauncher.exe";
    report.waitingFor = {Launcher(40), Launcher(41, false)};
    report.waitingFor[1].path.reset();
    report.waitingFor[1].session.reset();
    report.waitingFor[1].user.reset();
    check::Preview preview;
    preview.rawArguments = u" \"a\tb\" \"q\\\"";
    preview.parameters = u"\"a\tb\" q\\";
    preview.arguments = {u"a\tb", u"q\\", u"\U0001F600", Text(1, u'\xD800') + u"x", u"\"quoted\"\n"};
    preview.notes = check::ArgumentNotes(preview.rawArguments);
    report.preview = preview;
    return report;
}

// Found by the fuzz target: a text that is one lone high surrogate (U+DA22)
// with nothing after it to pair with. Such units reach the JSON escaped,
// never encoded as surrogates, and come back exactly, wherever they stand.
TEST(CheckJson, GivesBackLoneSurrogatesWhereverTheyStand) {
    const Text cases[] = {
        Text(1, u'\xDA22'),                 // alone
        u"X:\\a" + Text(1, u'\xDA22'),       // last
        Text(1, u'\xDC00') + u"b",          // a low one first
        Text{u'\xD800', u'\xD800'},          // two high ones
        Text{u'\xDC00', u'\xD800'},          // a pair the wrong way round
    };
    for (const Text& text : cases) {
        SCOPED_TRACE(testing::PrintToString(text));
        Report report = ReadyReport();
        report.tool = text;
        check::Preview preview;
        preview.rawArguments = text;
        preview.arguments = {text};
        report.preview = preview;
        const std::optional<json::Value> parsed = json::Parse(check::FormatJson(report));
        ASSERT_TRUE(parsed);
        EXPECT_EQ((*parsed)["tool"].string, text);
        EXPECT_EQ((*parsed)["preview"]["rawArguments"].string, text);
        ASSERT_EQ((*parsed)["preview"]["arguments"].array.size(), 1u);
        EXPECT_EQ((*parsed)["preview"]["arguments"].array[0].string, text);
    }
}

TEST(CheckJson, HoldsEveryFactExactlyAsTheToolSeesIt) {
    const Report report = FullReport();
    const std::optional<json::Value> parsed = json::Parse(check::FormatJson(report));
    ASSERT_TRUE(parsed) << check::FormatJson(report);
    const json::Value& json = *parsed;
    EXPECT_EQ(json["tool"].string, report.tool);
    EXPECT_EQ(json["packageRoot"].string, report.packageRoot);
    EXPECT_EQ(json["launcher"].string, report.launcher);
    EXPECT_TRUE(json["launcherExists"].boolean);
    ASSERT_EQ(json["waitingFor"].array.size(), 2u);
    EXPECT_EQ(json["waitingFor"].array[0]["id"].number, 40);
    EXPECT_EQ(json["waitingFor"].array[0]["path"].string, u"C:\\Other\\Tarnquill.exe");
    EXPECT_EQ(json["waitingFor"].array[0]["user"].string, u"HOST\\ann");
    EXPECT_EQ(json["waitingFor"].array[0]["session"].number, 1);
    EXPECT_TRUE(json["waitingFor"].array[1]["path"].IsNull());
    EXPECT_TRUE(json["waitingFor"].array[1]["session"].IsNull());
    EXPECT_FALSE(json["waitingFor"].array[1]["opensToWait"].boolean);
    EXPECT_EQ(json["waitingFor"].array[1]["openError"].number, 5);
    EXPECT_FALSE(json["waitsOnThemAtOnce"].boolean);
    EXPECT_EQ(json["preview"]["rawArguments"].string, report.preview->rawArguments);
    EXPECT_EQ(json["preview"]["parameters"].string, report.preview->parameters);
    std::vector<Text> arguments;
    for (const json::Value& argument : json["preview"]["arguments"].array) arguments.push_back(argument.string);
    EXPECT_EQ(arguments, report.preview->arguments);   // a lone surrogate, an emoji, a quote, a newline
    EXPECT_EQ(json["preview"]["notes"].array.size(), report.preview->notes.size());
    EXPECT_EQ(json["verdict"].string, u"waits");
    EXPECT_EQ(json["exitCode"].number, 1);

    const std::optional<json::Value> plain = json::Parse(check::FormatJson(ReadyReport()));
    ASSERT_TRUE(plain);
    EXPECT_TRUE((*plain)["preview"].IsNull());
    EXPECT_TRUE((*plain)["waitingFor"].array.empty());
    EXPECT_EQ((*plain)["exitCode"].number, 0);
}

TEST(CheckText, ShowsEveryFactOnLinesOfItsOwn) {
    const Text text = check::FormatText(FullReport());
    for (const Text& fact : {Text(u"X:\\P\u00e4ck \u540d\\App\\tool\\Relauncher.exe\n"), Text(u"X:\\Pkg\n"),
                             Text(u"X:\\Pkg\\Tarnquill.exe (there)\n"), Text(u"process 40  Tarnquill.exe\n"),
                             Text(u"C:\\Other\\Tarnquill.exe\n"), Text(u"HOST\\ann\n"),
                             Text(u"cannot open it to wait on (error 5)"), Text(u"once a second"),
                             Text(u"  1  a\u21E5b\n"), Text(u"  2  q\\\n"), Text(u"  5  \"quoted\"<U+000A>\n"),
                             Text(u"exit code 1")}) {
        EXPECT_NE(text.find(fact), Text::npos) << Show(fact) << "\n" << Show(text);
    }
    // Control units are shown, never obeyed: no tab, no stray line break.
    EXPECT_EQ(text.find(u'\t'), Text::npos);

    Report missing = ReadyReport();
    missing.launcherExists = false;
    EXPECT_NE(check::FormatText(missing).find(u"MISSING"), Text::npos);
    EXPECT_NE(check::FormatText(missing).find(u"exit code 2"), Text::npos);
}

TEST(CheckConsole, CutsTextIntoPiecesThatKeepEverySurrogatePairWhole) {
    const Text pair = u"\U0001F600";   // U+D83D U+DE00
    constexpr std::size_t kMost = check::kConsolePieceUnits;
    struct Case {
        const char* what;
        Text text;
        std::size_t most;
        std::vector<std::size_t> sizes;
    };
    const Case cases[] = {
        {"nothing", u"", 4, {}},
        {"shorter than a piece", u"abc", 4, {3}},
        {"exactly a piece", u"abcd", 4, {4}},
        {"one unit more", u"abcde", 4, {4, 1}},
        {"many pieces", Text(10, u'x'), 4, {4, 4, 2}},
        {"a pair across the cut moves on whole", u"abc" + pair + u"d", 4, {3, 3}},
        {"a pair that ends the piece stays", u"ab" + pair + u"d", 4, {4, 1}},
        {"pairs only", pair + pair + pair, 3, {2, 2, 2}},
        {"a lone high surrogate at the cut is cut", Text(u"abc") + u'\xD800' + u"de", 4, {4, 2}},
        {"a lone low surrogate after the cut", Text(u"abcd") + u'\xDC00', 4, {4, 1}},
        // A report longer than the console takes at once.
        {"a long report", Text(3 * kMost + 5, u'r'), kMost, {kMost, kMost, kMost, 5}},
        {"a long report with a pair across a cut", Text(kMost - 1, u'r') + pair, kMost, {kMost - 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::size_t> sizes;
        Text joined;
        for (const TextView piece : check::ConsolePieces(c.text, c.most)) {
            sizes.push_back(piece.size());
            joined += piece;
        }
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_EQ(joined, c.text);
    }
}

TEST(CheckText, Utf8KeepsPairsAndReplacesLoneSurrogates) {
    EXPECT_EQ(check::Utf8(u"\u00e9\u540d\U0001F600"), "\xC3\xA9\xE5\x90\x8D\xF0\x9F\x98\x80");
    EXPECT_EQ(check::Utf8(Text(1, u'\xDC00') + u"a"), "\xEF\xBF\xBD" "a");
}

}  // namespace
