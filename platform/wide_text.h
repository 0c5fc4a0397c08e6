#pragma once
// Text and the platform's wide strings, converted where Windows calls are
// made: on Windows both are UTF-16, unit for unit. Windows code only.

#include <cstddef>
#include <string>

#include "text/text.h"

static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wide strings");

namespace platform {

inline std::wstring Wide(TextView text) { return std::wstring(text.begin(), text.end()); }

inline Text FromWide(const wchar_t* units, std::size_t length) { return Text(units, units + length); }

}  // namespace platform
