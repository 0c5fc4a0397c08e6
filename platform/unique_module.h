#pragma once
// One owner for a loaded module: freed exactly once, on every path.

#include <utility>

namespace platform {

using Module = void*;   // HMODULE; null when not loaded

// FreeLibrary.
void ReleaseModule(Module module);

class UniqueModule {
public:
    UniqueModule() = default;
    explicit UniqueModule(Module module) : module_(module) {}
    ~UniqueModule() { reset(); }

    UniqueModule(UniqueModule&& other) noexcept : module_(other.release()) {}
    UniqueModule& operator=(UniqueModule&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueModule(const UniqueModule&) = delete;
    UniqueModule& operator=(const UniqueModule&) = delete;

    Module get() const { return module_; }
    explicit operator bool() const { return module_ != nullptr; }

    Module release() { return std::exchange(module_, nullptr); }
    void reset(Module module = nullptr) {
        if (Module old = std::exchange(module_, module)) ReleaseModule(old);
    }

private:
    Module module_ = nullptr;
};

}  // namespace platform
