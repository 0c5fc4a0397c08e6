#pragma once
// Is any process in the system running an executable of a given file name?

#include <cstdint>
#include <vector>

#include "platform/platform.h"
#include "text/text.h"

// The toolhelp functions, looked up by name in the already loaded kernel32.
// Bound by the first call that finds the module; a function that was not
// found then stays missing.
struct SnapshotBinding {
    bool bound = false;
    platform::Procedure createSnapshot = nullptr;
    platform::Procedure firstProcess = nullptr;
    platform::Procedure nextProcess = nullptr;
};

using ProcessIds = std::vector<std::uint32_t>;

// True when an entry of a fresh process snapshot, other than this process
// itself, has `imageName` as its name or file-name part, ASCII case ignored.
// Any failure answers false. When `matchingIds` is given, it receives the ids
// of the matching entries, in the snapshot's order (none when false).
bool IsImageRunning(TextView imageName, ProcessIds* matchingIds = nullptr);

// The same with the binding kept by the caller. When `matchingNames` is given,
// it receives each matching entry's name as the snapshot lists it, in the
// order of the ids.
bool IsImageRunning(TextView imageName, SnapshotBinding& binding, ProcessIds* matchingIds = nullptr,
                    std::vector<Text>* matchingNames = nullptr);
