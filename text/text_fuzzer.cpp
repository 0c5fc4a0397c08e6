// libFuzzer target: any bytes, read as UTF-16 units, through every text rule.
// Run under AddressSanitizer and UndefinedBehaviorSanitizer.
#include "text/text.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "testing/fuzz_input.h"

namespace {

using fuzz::Require;

bool HasBlankAtEnds(const Text& text) {
    return !text.empty() && (text.front() <= u' ' || text.back() <= u' ');
}

void CheckCommandLine(TextView line) {
    for (const Text& argument : SplitArguments(line)) {
        Require(!argument.empty());
        Require(argument.find(u'"') == Text::npos);
        Require(argument.find(u'\0') == Text::npos);
        const Text quoted = QuoteArgument(argument);
        const bool plain = quoted == argument;
        Require(plain || (quoted.size() == argument.size() + 2 && quoted.front() == u'"'));
        Require(!HasBlankAtEnds(quoted));
        // A launcher that reads its line by the tool's own rules gets it back.
        const std::vector<Text> reread = SplitArguments(u"p " + quoted);
        Require(reread.size() == 1 && reread.front() == argument);
    }
    const Text trimmed = TrimBlanks(line);
    Require(!HasBlankAtEnds(trimmed));
    Require(TrimBlanks(trimmed) == trimmed);
    Require(line.find(trimmed) != TextView::npos);
}

void CheckPath(TextView path) {
    // Each step keeps a prefix and the steps reach a fixed point.
    Text current(path);
    for (std::size_t step = 0;; ++step) {
        Require(step <= path.size() + 1);
        Text next = DirectoryPart(current);
        Require(next.size() <= current.size() && current.compare(0, next.size(), next) == 0);
        if (next == current) break;
        current = std::move(next);
    }
    const Text name = FileNamePart(path);
    Require(name.size() <= path.size());
    Require(path.substr(path.size() - name.size()) == name);
    Require(name.find_first_of(u"\\:") == Text::npos);

    const Text upper = AsciiUpper(path);
    Require(upper.size() == path.size());
    Require(AsciiUpper(upper) == upper);
    for (std::size_t i = 0; i < path.size(); ++i) {
        Require((upper[i] == path[i]) != (path[i] >= u'a' && path[i] <= u'z'));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::Utf16Input input(data, size);
    const TextView text = input.text();
    CheckCommandLine(text);
    CheckPath(text);
    return 0;
}
