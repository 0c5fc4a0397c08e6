// The platform layer's modules loaded by their path, in a file of its own: a
// program links these calls, and imports them, only when it loads one.
#include "platform/platform.h"
#include "platform/wide_text.h"

#include <windows.h>

#include <string>

namespace platform {

void ReleaseModule(Module module) { ::FreeLibrary(static_cast<HMODULE>(module)); }

Text SystemFolder() {
    std::wstring buffer(MAX_PATH, L'\0');
    // A longer folder answers the size it needs, its U+0000 included: one
    // more try with that.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const UINT length = ::GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
        if (length == 0) return Text();
        if (length < buffer.size()) return FromWide(buffer.data(), length);
        buffer.assign(length, L'\0');
    }
    return Text();
}

UniqueModule LoadModuleAt(const Text& fullPath) {
    return UniqueModule(::LoadLibraryExW(Wide(fullPath).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
}

}  // namespace platform
