// The launch request and the COM apartment it is made in, in a file of their
// own: a program links them, and imports ole32.dll, only when it makes the
// request.
#include "platform/platform.h"
#include "platform/wide_text.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <string>

static_assert(platform::kApartmentThreaded == COINIT_APARTMENTTHREADED, "a single-threaded apartment");
static_assert(platform::kDisableOle1Dde == COINIT_DISABLE_OLE1DDE, "no OLE 1.0 DDE");
static_assert(platform::kShellNoAsync == SEE_MASK_NOASYNC, "the request done before the call returns");
static_assert(platform::kShellNoUi == SEE_MASK_FLAG_NO_UI, "no error box");

namespace platform {

ComApartment EnterComApartment(std::uint32_t flags) {
    return ComApartment(SUCCEEDED(::CoInitializeEx(nullptr, flags)));
}

void LeaveComApartment() { ::CoUninitialize(); }

void SendShellRequest(const Text& verb, const Text& file, const Text* parameters,
                      const Text& directory, int showCommand, std::uint32_t mask) {
    const std::wstring wideVerb = Wide(verb);
    const std::wstring wideFile = Wide(file);
    const std::wstring wideParameters = parameters ? Wide(*parameters) : std::wstring();
    const std::wstring wideDirectory = Wide(directory);
    SHELLEXECUTEINFOW request{};
    request.cbSize = sizeof request;
    request.fMask = mask;
    request.hwnd = nullptr;
    request.lpVerb = wideVerb.c_str();
    request.lpFile = wideFile.c_str();
    request.lpParameters = parameters ? wideParameters.c_str() : nullptr;
    request.lpDirectory = wideDirectory.c_str();
    request.nShow = showCommand;
    // Without SEE_MASK_NOCLOSEPROCESS no process handle comes back to close.
    ::ShellExecuteExW(&request);
}

}  // namespace platform
