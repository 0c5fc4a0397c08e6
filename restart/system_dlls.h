#pragma once
// Where the programs take DLLs from: the system folder, never the folder they
// lie in, which may be one that the package's users can write to.

#include "platform/unique_module.h"
#include "text/text.h"

// At a program's start: every DLL loaded by name from then on (by the
// program, the shell or COM) is looked for in the system folder only
// (SetDefaultDllDirectories, which Windows 8 and later have, and Vista and 7
// with KB2533623; bound at run time). Where Windows has no such call, the
// standard search order stays. Answers whether it was restricted.
bool RestrictDllSearchToSystemFolder();

// The DLL `fileName` of the system folder, loaded by its full path, so that
// no search takes place; empty when it cannot be loaded.
platform::UniqueModule LoadSystemModule(TextView fileName);
