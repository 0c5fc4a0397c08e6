#include "restart/system_dlls.h"

#include "platform/platform.h"

bool RestrictDllSearchToSystemFolder() {
    const platform::Module kernel32 = platform::LoadedModule(u"kernel32.dll");
    if (kernel32 == nullptr) return false;
    const platform::Procedure restrict = platform::FindProcedure(kernel32, "SetDefaultDllDirectories");
    return restrict && platform::SetDefaultDllSearch(restrict, platform::kSearchSystemFolder);
}
