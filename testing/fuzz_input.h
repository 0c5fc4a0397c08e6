#pragma once
// What the libFuzzer targets share: their bytes as UTF-16 units in a buffer of
// exactly that size (so AddressSanitizer catches a read past the end of a line
// without U+0000), and a property check that stops the run where it fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "text/text.h"

namespace fuzz {

inline void Require(bool holds) {
    if (!holds) std::abort();
}

class Utf16Input {
public:
    Utf16Input(const std::uint8_t* data, std::size_t size)
        : units_(size / 2), buffer_(std::make_unique<char16_t[]>(units_)) {
        std::memcpy(buffer_.get(), data, units_ * 2);
    }
    TextView text() const { return TextView(buffer_.get(), units_); }

private:
    std::size_t units_;
    std::unique_ptr<char16_t[]> buffer_;
};

}  // namespace fuzz
