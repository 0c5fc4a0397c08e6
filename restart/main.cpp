// Relauncher: a GUI-subsystem program that opens no window.
#include <windows.h>

#include "restart/restart_sequence.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { RunRelauncher(); }
