#pragma once
// One owner for this thread's entry into COM: left exactly once, and only
// when the entry succeeded.

#include <utility>

namespace platform {

// CoUninitialize.
void LeaveComApartment();

class ComApartment {
public:
    ComApartment() = default;
    // `entered`: CoInitializeEx succeeded (S_OK, or S_FALSE when this thread
    // was in the apartment already); each such call needs its CoUninitialize.
    // A failure (RPC_E_CHANGED_MODE among them) needs none.
    explicit ComApartment(bool entered) : entered_(entered) {}
    ~ComApartment() { reset(); }

    ComApartment(ComApartment&& other) noexcept : entered_(std::exchange(other.entered_, false)) {}
    ComApartment& operator=(ComApartment&& other) noexcept {
        if (this != &other) {
            reset();
            entered_ = std::exchange(other.entered_, false);
        }
        return *this;
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

    explicit operator bool() const { return entered_; }

    void reset() {
        if (std::exchange(entered_, false)) LeaveComApartment();
    }

private:
    bool entered_ = false;
};

}  // namespace platform
