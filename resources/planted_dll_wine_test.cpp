// A version.dll planted beside each program (testing/planted_version.cpp),
// with Wine told to take a DLL from the program's folder before its own, as
// Windows does for a DLL that is not a KnownDLL (WINEDLLOVERRIDES
// version=n,b): the programs do their work with Windows' own functions, and
// neither loads the plant by name nor calls it. Then, in this process, that
// the restriction both programs make at their start keeps a DLL beside the
// program out of every load by name.
//
// What Wine cannot show: Wine's own user32.dll imports version.dll (Windows'
// does not, and is a KnownDLL, whose imports come from the system folder),
// and Wine looks for it in the program's folder first. So under Wine the
// plant is mapped at the start of any program that uses user32.dll, both of
// these included, before their first instruction; the marks say so, and the
// test holds the programs to what is theirs to decide.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "restart/system_dlls.h"
#include "testing/json_reader.h"
#include "testing/package_harness.h"

namespace {

using harness::Join;
using harness::Package;

std::string Show(const std::wstring& wide) { return testing::PrintToString(harness::ToText(wide)); }

std::optional<std::wstring> Variable(const wchar_t* name) {
    std::wstring value(32768, L'\0');
    const DWORD length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (length == 0 || length >= value.size()) return std::nullopt;
    value.resize(length);
    return value;
}

// An environment variable of this process, which the programs it starts
// inherit, set for the owner's life.
class ScopedVariable {
public:
    ScopedVariable(const wchar_t* name, const std::wstring& value) : name_(name), old_(Variable(name)) {
        SetEnvironmentVariableW(name, value.c_str());
    }
    ~ScopedVariable() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const wchar_t* name_;
    std::optional<std::wstring> old_;
};

// The plant's lines (testing/planted_version.cpp), one by one.
std::vector<std::wstring> Marks(const std::wstring& path) {
    std::vector<std::wstring> lines;
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return lines;
    std::wstring text;
    wchar_t buffer[1024];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0) text.append(buffer, read / sizeof(wchar_t));
    CloseHandle(file);
    for (std::size_t at = 0, end; (end = text.find(L'\n', at)) != std::wstring::npos; at = end + 1) {
        lines.push_back(text.substr(at, end - at));
    }
    return lines;
}

// One line of the plant's (testing/planted_version.cpp).
struct Mark {
    std::wstring what;      // "load static", "load dynamic" or "call <function>"
    std::wstring name;      // the name it was planted under
    std::wstring program;   // the process's program
};

std::vector<Mark> ReadMarks(const std::wstring& path) {
    std::vector<Mark> marks;
    for (const std::wstring& line : Marks(path)) {
        const std::size_t first = line.find(L' ');
        const std::size_t second = first == std::wstring::npos ? first : line.find(L' ', first + 1);
        const std::size_t third = second == std::wstring::npos ? second : line.find(L' ', second + 1);
        if (third == std::wstring::npos) continue;
        marks.push_back({line.substr(0, second), line.substr(second + 1, third - second - 1), line.substr(third + 1)});
    }
    return marks;
}

// What a plant saw of one program.
struct Seen {
    bool mapped = false;                   // loaded into it at all
    bool loadedLater = false;              // loaded after its start, by name or path
    std::vector<std::wstring> calls;       // its functions that were called there
};

class PlantedDll : public testing::Test {
protected:
    void SetUp() override {
        // Wine reads its overrides once, from the environment the test run
        // started it with (the test's ENVIRONMENT), and passes them on; not
        // from one a Windows process gives the next.
        const std::wstring overrides = Variable(L"WINEDLLOVERRIDES").value_or(L"");
        ASSERT_NE(overrides.find(L"version,uxtheme=n,b"), std::wstring::npos)
            << "Wine is not told to take a DLL beside the program first: " << Show(overrides);
        package_ = harness::InstallPackage(Join(temp_.path(), L"Pkg"));
        toolFolder_ = package_.tool.substr(0, package_.tool.find_last_of(L'\\'));
    }

    void Plant(const wchar_t* name) const {
        ASSERT_TRUE(CopyFileW(harness::BuiltProgram(L"planted_version.dll").c_str(), Join(toolFolder_, name).c_str(),
                              FALSE));
    }

    Seen SeenBy(const std::wstring& program, const std::wstring& name) const {
        Seen seen;
        for (const Mark& mark : ReadMarks(marks_)) {
            if (mark.program != program || mark.name != name) continue;
            seen.mapped = seen.mapped || mark.what.rfind(L"load ", 0) == 0;
            seen.loadedLater = seen.loadedLater || mark.what == L"load dynamic";
            if (mark.what.rfind(L"call ", 0) == 0) seen.calls.push_back(mark.what.substr(5));
        }
        return seen;
    }

    harness::TempDirectory temp_{L"planted"};
    Package package_;
    std::wstring toolFolder_;
    std::wstring marks_ = Join(temp_.path(), L"marks.txt");
    ScopedVariable marksVariable_{L"RELAUNCHER_PLANT_MARKS", marks_};
};

TEST_F(PlantedDll, TheCompanionReadsVersionResourcesWithTheSystemFoldersVersionDll) {
    Plant(L"version.dll");
    const std::wstring check = Join(toolFolder_, L"RelauncherCheck.exe");
    harness::InstallProgram(harness::BuiltProgram(L"RelauncherCheck.exe"), check);
    const harness::CapturedRun run = harness::RunCaptured(check, L"\"" + check + L"\" --json");
    // The report is whole: the tool beside it was recognised by its version
    // resource, which the plant's functions would have denied.
    EXPECT_EQ(run.exitCode, 0u) << run.error;
    const std::optional<json::Value> report = json::Parse(run.output);
    ASSERT_TRUE(report) << run.output;
    EXPECT_EQ(harness::ToWide((*report)["tool"].string), package_.tool);
    EXPECT_TRUE((*report)["launcherExists"].boolean);

    const Seen seen = SeenBy(check, L"version.dll");
    EXPECT_TRUE(seen.mapped) << "the plant was out of Wine's reach: the rest shows nothing";
    EXPECT_FALSE(seen.loadedLater);
    EXPECT_TRUE(seen.calls.empty()) << "the companion called the plant's " << Show(seen.calls.front());
}

TEST_F(PlantedDll, TheToolLoadsNoDllBesideItByNameWhileItOpensTheLauncher) {
    Plant(L"version.dll");
    // Wine's user32.dll loads uxtheme.dll by name when COM makes its
    // apartment's window, right before the shell request.
    Plant(L"uxtheme.dll");
    const harness::ToolRun run = harness::RunTool(package_, L"Relauncher.exe --reopen \"C:\\My Docs\\f.txt\"");
    EXPECT_EQ(run.exitCode, 0u);
    ASSERT_EQ(run.launches.size(), 1u);
    EXPECT_EQ(harness::ArgumentsOf(run.launches[0]), (std::vector<std::wstring>{L"--reopen", L"C:\\My Docs\\f.txt"}));

    const Seen theme = SeenBy(package_.tool, L"uxtheme.dll");
    EXPECT_FALSE(theme.mapped) << "loaded by name from the tool's folder";
    const Seen version = SeenBy(package_.tool, L"version.dll");
    EXPECT_TRUE(version.mapped) << "the plant was out of Wine's reach: the rest shows nothing";
    EXPECT_FALSE(version.loadedLater) << "loaded by name from the tool's folder";
    // Wine's user32.dll, which imports it, calls it (the tool's own version
    // resource, as COM makes its window): Wine's, not the tool's, and so
    // only said.
    for (const std::wstring& call : version.calls) {
        std::printf("Wine's user32.dll called the plant's %s in the tool\n", Show(call).c_str());
    }
}

// Last, as it changes this process for good: a DLL in this program's folder
// loads by name until the search is restricted, and never after.
TEST(DllSearch, ADllBesideTheProgramIsNoLongerLoadedByNameOnceRestricted) {
    const std::wstring name = L"planted-" + std::to_wstring(GetCurrentProcessId()) + L".dll";
    const std::wstring beside = harness::BuiltProgram(name.c_str());
    ASSERT_TRUE(CopyFileW(harness::BuiltProgram(L"planted_version.dll").c_str(), beside.c_str(), FALSE));

    HMODULE before = LoadLibraryW(name.c_str());
    EXPECT_NE(before, nullptr) << "not loaded from this program's folder even before";
    if (before) FreeLibrary(before);

    EXPECT_TRUE(RestrictDllSearchToSystemFolder()) << "Windows (Wine) has no SetDefaultDllDirectories";
    HMODULE after = LoadLibraryW(name.c_str());
    EXPECT_EQ(after, nullptr) << "loaded from this program's folder once restricted";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    if (after) FreeLibrary(after);
    // A module by its full path is found where it is, as ever.
    HMODULE byPath = LoadLibraryW(beside.c_str());
    EXPECT_NE(byPath, nullptr);
    if (byPath) FreeLibrary(byPath);
    DeleteFileW(beside.c_str());
}

}  // namespace
