// A DLL of the system folder loaded by its full path, against the fake
// platform. The real folder and loader under Wine: windows_platform_test,
// planted_dll_wine_test.
#include "restart/system_dlls.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/fake_platform.h"

namespace {

TEST(SystemModule, IsLoadedByItsFullPathInTheSystemFolderAndFreedOnce) {
    struct Case {
        Text systemFolder;
        bool missing;
        std::vector<Text> loaded;   // the paths given to the loader
    };
    const Case cases[] = {
        {u"C:\\Windows\\system32", false, {u"C:\\Windows\\system32\\version.dll"}},
        // A system folder at a drive root keeps its one backslash.
        {u"X:\\", false, {u"X:\\version.dll"}},
        {u"C:\\Windows\\system32", true, {u"C:\\Windows\\system32\\version.dll"}},
        // No folder: no guess, and nothing searched.
        {u"", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.systemFolder));
        fake::Script script;
        script.systemFolder = c.systemFolder;
        script.modulesMissing = c.missing;
        fake::Reset(script);
        {
            const platform::UniqueModule module = LoadSystemModule(u"version.dll");
            EXPECT_EQ(static_cast<bool>(module), !c.missing && !c.loaded.empty());
            EXPECT_EQ(fake::CurrentRecord().modulesLoaded, c.loaded);
            EXPECT_EQ(fake::CurrentRecord().modulesFreed, 0);
        }
        EXPECT_EQ(fake::CurrentRecord().modulesFreed, !c.missing && !c.loaded.empty() ? 1 : 0);
    }
}

}  // namespace
