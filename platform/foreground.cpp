// The platform layer's one call into user32, in a file of its own: a program
// links it, and imports user32.dll, only when it makes the call.
#include "platform/platform.h"

#include <windows.h>

namespace platform {

void AllowAnyProcessToSetForeground() { ::AllowSetForegroundWindow(ASFW_ANY); }

}  // namespace platform
