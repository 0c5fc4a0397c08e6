// Apart from system_dlls.cpp: only a program that loads a module by its path
// links these calls.
#include "restart/system_dlls.h"

#include "platform/platform.h"

platform::UniqueModule LoadSystemModule(TextView fileName) {
    Text path = platform::SystemFolder();
    if (path.empty()) return {};
    if (path.back() != u'\\') path += u'\\';
    return platform::LoadModuleAt(path + Text(fileName));
}
