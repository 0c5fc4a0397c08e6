#pragma once
// A small, strict JSON reader for the tests that read RelauncherCheck's
// --json output back. Strings come back as UTF-16 Text, exactly as escaped
// (a \u escape of a lone surrogate stays that unit).

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/text.h"

namespace json {

struct Value {
    enum class Kind { Null, Boolean, Number, String, Array, Object } kind = Kind::Null;
    bool boolean = false;
    double number = 0;
    Text string;
    std::vector<Value> array;
    std::map<std::string, Value> object;

    bool IsNull() const { return kind == Kind::Null; }
    // The member of that name; a null value when there is none.
    const Value& operator[](const std::string& name) const;
};

// The whole input as one value, with nothing but blanks around it; none when
// it is not well-formed JSON.
std::optional<Value> Parse(std::string_view utf8);

}  // namespace json
