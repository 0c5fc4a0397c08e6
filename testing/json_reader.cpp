#include "testing/json_reader.h"

#include <cstdlib>

namespace json {
namespace {

class Reader {
public:
    explicit Reader(std::string_view input) : input_(input) {}

    std::optional<Value> Document() {
        std::optional<Value> value = Element();
        SkipBlanks();
        if (!value || at_ != input_.size()) return std::nullopt;
        return value;
    }

private:
    void SkipBlanks() {
        while (at_ < input_.size() && (input_[at_] == ' ' || input_[at_] == '\t' || input_[at_] == '\n' ||
                                       input_[at_] == '\r')) {
            ++at_;
        }
    }

    bool Take(std::string_view word) {
        if (input_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }

    std::optional<Value> Element() {
        SkipBlanks();
        if (at_ >= input_.size()) return std::nullopt;
        Value value;
        const char c = input_[at_];
        if (c == '{') return Object();
        if (c == '[') return Array();
        if (c == '"') {
            std::optional<Text> string = String();
            if (!string) return std::nullopt;
            value.kind = Value::Kind::String;
            value.string = std::move(*string);
            return value;
        }
        if (Take("null")) return value;
        if (Take("true") || Take("false")) {
            value.kind = Value::Kind::Boolean;
            value.boolean = input_.substr(at_ - 4, 4) == "true";
            return value;
        }
        const std::size_t start = at_;
        while (at_ < input_.size() && std::string_view("+-0123456789.eE").find(input_[at_]) != std::string_view::npos) {
            ++at_;
        }
        if (at_ == start) return std::nullopt;
        const std::string digits(input_.substr(start, at_ - start));
        char* end = nullptr;
        value.kind = Value::Kind::Number;
        value.number = std::strtod(digits.c_str(), &end);
        if (end != digits.c_str() + digits.size()) return std::nullopt;
        return value;
    }

    std::optional<Value> Array() {
        Value value;
        value.kind = Value::Kind::Array;
        ++at_;
        SkipBlanks();
        if (Take("]")) return value;
        for (;;) {
            std::optional<Value> item = Element();
            if (!item) return std::nullopt;
            value.array.push_back(std::move(*item));
            SkipBlanks();
            if (Take("]")) return value;
            if (!Take(",")) return std::nullopt;
        }
    }

    std::optional<Value> Object() {
        Value value;
        value.kind = Value::Kind::Object;
        ++at_;
        SkipBlanks();
        if (Take("}")) return value;
        for (;;) {
            SkipBlanks();
            std::optional<Text> name = String();
            SkipBlanks();
            if (!name || !Take(":")) return std::nullopt;
            std::optional<Value> member = Element();
            if (!member) return std::nullopt;
            value.object[std::string(name->begin(), name->end())] = std::move(*member);
            SkipBlanks();
            if (Take("}")) return value;
            if (!Take(",")) return std::nullopt;
        }
    }

    std::optional<unsigned> Hex4() {
        if (at_ + 4 > input_.size()) return std::nullopt;
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = input_[at_++];
            value <<= 4;
            if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
            else return std::nullopt;
        }
        return value;
    }

    // UTF-8 in, UTF-16 out.
    std::optional<Text> String() {
        if (!Take("\"")) return std::nullopt;
        Text text;
        while (at_ < input_.size()) {
            const auto c = static_cast<unsigned char>(input_[at_++]);
            if (c == '"') return text;
            if (c < 0x20) return std::nullopt;
            if (c == '\\') {
                if (at_ >= input_.size()) return std::nullopt;
                const char escape = input_[at_++];
                switch (escape) {
                    case '"': text += u'"'; break;
                    case '\\': text += u'\\'; break;
                    case '/': text += u'/'; break;
                    case 'b': text += u'\b'; break;
                    case 'f': text += u'\f'; break;
                    case 'n': text += u'\n'; break;
                    case 'r': text += u'\r'; break;
                    case 't': text += u'\t'; break;
                    case 'u': {
                        const std::optional<unsigned> unit = Hex4();
                        if (!unit) return std::nullopt;
                        text += static_cast<char16_t>(*unit);
                        break;
                    }
                    default: return std::nullopt;
                }
                continue;
            }
            // How many continuation bytes follow, and the lead byte's bits.
            int more = 0;
            unsigned codePoint = c;
            if (c >= 0xF8) {
                return std::nullopt;
            } else if (c >= 0xF0) {
                more = 3;
                codePoint = c & 0x07u;
            } else if (c >= 0xE0) {
                more = 2;
                codePoint = c & 0x0Fu;
            } else if (c >= 0xC0) {
                more = 1;
                codePoint = c & 0x1Fu;
            } else if (c >= 0x80) {
                return std::nullopt;
            }
            for (; more > 0; --more) {
                if (at_ >= input_.size()) return std::nullopt;
                const auto next = static_cast<unsigned char>(input_[at_++]);
                if ((next & 0xC0) != 0x80) return std::nullopt;
                codePoint = (codePoint << 6) | (next & 0x3F);
            }
            // Well-formed UTF-8 only: no surrogate, nothing past U+10FFFF, no
            // longer form than needed.
            const unsigned shortest[] = {0, 0x80, 0x800, 0x10000};
            const int length = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
            if ((codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF ||
                codePoint < shortest[length]) {
                return std::nullopt;
            }
            if (codePoint >= 0x10000) {
                codePoint -= 0x10000;
                text += static_cast<char16_t>(0xD800 + (codePoint >> 10));
                text += static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF));
            } else {
                text += static_cast<char16_t>(codePoint);
            }
        }
        return std::nullopt;
    }

    std::string_view input_;
    std::size_t at_ = 0;
};

}  // namespace

const Value& Value::operator[](const std::string& name) const {
    static const Value none;
    const auto found = object.find(name);
    return found == object.end() ? none : found->second;
}

std::optional<Value> Parse(std::string_view utf8) { return Reader(utf8).Document(); }

}  // namespace json
