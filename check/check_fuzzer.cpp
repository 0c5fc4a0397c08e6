// libFuzzer target: any bytes, read as UTF-16 units, as RelauncherCheck's
// command line and as the arguments it previews. Its options never crash, its
// notes are one line each, its JSON always parses and gives back every text
// exactly, whatever units (lone surrogates, controls, quotes) it holds, and
// its console pieces give the text back without parting a surrogate pair.
#include <cstddef>
#include <cstdint>

#include "check/check_report.h"
#include "testing/fuzz_input.h"
#include "testing/json_reader.h"

using fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::Utf16Input input(data, size);
    const TextView text = input.text();

    const check::ParsedOptions parsed = check::ParseOptions(text);
    Require(parsed.options.has_value() != !parsed.error.empty());
    Require(parsed.error.find(u'\n') == Text::npos);

    check::Report report;
    report.version = u"1.0.0";
    report.tool = Text(text);
    report.packageRoot = DirectoryPart(text);
    report.launcher = report.packageRoot + u"\\Tarnquill.exe";
    report.launcherExists = text.size() % 2 == 0;
    check::WaitedProcess process;
    process.id = static_cast<std::uint32_t>(size);
    process.name = FileNamePart(text);
    process.path = Text(text);
    report.waitingFor = {process};
    check::Preview preview;
    preview.rawArguments = Text(text);
    preview.parameters = TrimBlanks(text);
    preview.arguments = SplitArguments(text);
    preview.notes = check::ArgumentNotes(text);
    for (const Text& note : preview.notes) Require(note.find(u'\n') == Text::npos);
    report.preview = preview;

    const std::optional<json::Value> json = json::Parse(check::FormatJson(report));
    Require(json.has_value());
    Require((*json)["tool"].string == report.tool);
    Require((*json)["waitingFor"].array.size() == 1);
    Require((*json)["waitingFor"].array[0]["name"].string == process.name);
    Require((*json)["preview"]["rawArguments"].string == preview.rawArguments);
    Require((*json)["preview"]["arguments"].array.size() == preview.arguments.size());
    for (std::size_t i = 0; i < preview.arguments.size(); ++i) {
        Require((*json)["preview"]["arguments"].array[i].string == preview.arguments[i]);
    }
    Require(!check::FormatText(report).empty());

    // The console's pieces give the text back, none longer than asked, and
    // none ends with the first half of a pair whose second half starts the next.
    Text joined;
    const std::vector<TextView> pieces = check::ConsolePieces(text, 3);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        Require(!pieces[i].empty() && pieces[i].size() <= 3);
        if (i + 1 < pieces.size()) {
            Require(!(pieces[i].back() >= 0xD800 && pieces[i].back() <= 0xDBFF && pieces[i + 1].front() >= 0xDC00 &&
                      pieces[i + 1].front() <= 0xDFFF));
        }
        joined += pieces[i];
    }
    Require(joined == text);
    return 0;
}
