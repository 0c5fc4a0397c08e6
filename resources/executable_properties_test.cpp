// A built program (Relauncher.exe, or RelauncherCheck.exe when
// RELAUNCHER_EXAMINED_PROGRAM=RelauncherCheck) as Windows sees it: a GUI
// program (the check: a console program) for the processor
// its build names, with ASLR and DEP, no link timestamp, importing only DLLs
// every Windows has, with its manifest and version resource.
//
// RELAUNCHER_EXAMINED says which program and which processor: "x86" or "x64"
// for the Relauncher.exe beside this test, "x86:<path>" for another file (the
// 64-bit build examines the 32-bit program this way, also on hosts that
// cannot run it). Windows reads the headers of either kind from either kind.
// RELAUNCHER_EXPECT_SIGNED=1 says the program must carry an Authenticode
// signature (the release may sign it); without it, it must carry none.
#include <gtest/gtest.h>
#include <windows.h>
#include <wintrust.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/package_harness.h"

namespace {

// Which program: "Relauncher" unless RELAUNCHER_EXAMINED_PROGRAM says otherwise.
std::wstring ProgramName() {
    const char* setting = std::getenv("RELAUNCHER_EXAMINED_PROGRAM");
    const std::string name = setting && *setting ? setting : "Relauncher";
    return std::wstring(name.begin(), name.end());
}

bool IsTheCheck() { return ProgramName() == L"RelauncherCheck"; }

// The DLLs resources/system-dlls.txt says the program imports: the words
// after its name on its line.
std::set<std::string> SystemDlls(const std::wstring& program) {
    std::ifstream list(std::filesystem::path(harness::BuiltProgram(L"system-dlls.txt")));
    const std::string name(program.begin(), program.end());
    std::string line;
    while (std::getline(list, line)) {
        std::istringstream words(line);
        std::string first;
        if (!(words >> first) || first != name) continue;
        std::set<std::string> dlls;
        for (std::string dll; words >> dll;) dlls.insert(dll);
        return dlls;
    }
    return {};
}

struct Examined {
    std::string architecture;   // "x86" or "x64"
    std::wstring path;
};

Examined ExaminedProgram() {
    const char* setting = std::getenv("RELAUNCHER_EXAMINED");
    const std::string value = setting ? setting : "";
    const std::size_t colon = value.find(':');
    Examined examined{value.substr(0, colon), harness::BuiltProgram((ProgramName() + L".exe").c_str())};
    if (colon != std::string::npos) {
        const std::string path = value.substr(colon + 1);
        examined.path.assign(path.begin(), path.end());
    }
    return examined;
}

// What the headers must say for each processor.
struct Expected {
    WORD machine;
    WORD magic;
    const char* manifestArchitecture;
    bool highEntropyAddresses;
};

Expected ExpectedFor(const std::string& architecture) {
    if (architecture == "x64") {
        return {IMAGE_FILE_MACHINE_AMD64, IMAGE_NT_OPTIONAL_HDR64_MAGIC, "amd64", true};
    }
    return {IMAGE_FILE_MACHINE_I386, IMAGE_NT_OPTIONAL_HDR32_MAGIC, "x86", false};
}

class RelauncherExecutable : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(examined_.architecture == "x86" || examined_.architecture == "x64")
            << "RELAUNCHER_EXAMINED must name x86 or x64";
        std::ifstream file(examined_.path.c_str(), std::ios::binary);
        ASSERT_TRUE(file) << "cannot read " << testing::PrintToString(harness::ToText(examined_.path));
        bytes_.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        const auto* dos = At<IMAGE_DOS_HEADER>(0);
        ASSERT_NE(dos, nullptr);
        ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
        ntOffset_ = static_cast<std::size_t>(dos->e_lfanew);
        const auto* signature = At<DWORD>(ntOffset_);
        ASSERT_NE(signature, nullptr);
        ASSERT_EQ(*signature, static_cast<DWORD>(IMAGE_NT_SIGNATURE));
        file_ = At<IMAGE_FILE_HEADER>(ntOffset_ + sizeof(DWORD));
        ASSERT_NE(file_, nullptr);
        // The optional header's fields that matter here sit at different
        // offsets in PE32 and PE32+; read them from the right layout.
        const auto* magic = At<WORD>(OptionalHeaderOffset());
        ASSERT_NE(magic, nullptr);
        magic_ = *magic;
        if (magic_ == IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
            ReadOptionalHeader<IMAGE_OPTIONAL_HEADER64>();
        } else {
            ReadOptionalHeader<IMAGE_OPTIONAL_HEADER32>();
        }
    }

    // The fields read from the optional header of either layout.
    template <typename OptionalHeader>
    void ReadOptionalHeader() {
        const auto* optional = At<OptionalHeader>(OptionalHeaderOffset());
        ASSERT_NE(optional, nullptr);
        subsystem_ = optional->Subsystem;
        dllCharacteristics_ = optional->DllCharacteristics;
        imports_ = optional->DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
        certificates_ = optional->DataDirectory[IMAGE_DIRECTORY_ENTRY_SECURITY];
    }

    std::size_t OptionalHeaderOffset() const {
        return ntOffset_ + sizeof(DWORD) + sizeof(IMAGE_FILE_HEADER);
    }

    template <typename T>
    const T* At(std::size_t offset) const {
        return offset + sizeof(T) <= bytes_.size() ? reinterpret_cast<const T*>(&bytes_[offset]) : nullptr;
    }

    // The file offset of a relative virtual address.
    std::size_t OffsetOf(DWORD rva) const {
        const std::size_t sections = OptionalHeaderOffset() + file_->SizeOfOptionalHeader;
        for (WORD i = 0; i < file_->NumberOfSections; ++i) {
            const auto* section = At<IMAGE_SECTION_HEADER>(sections + i * sizeof(IMAGE_SECTION_HEADER));
            if (section == nullptr) break;
            if (rva >= section->VirtualAddress && rva < section->VirtualAddress + section->Misc.VirtualSize) {
                return rva - section->VirtualAddress + section->PointerToRawData;
            }
        }
        return bytes_.size();
    }

    std::string StringAt(std::size_t offset) const {
        std::string text;
        while (offset < bytes_.size() && bytes_[offset] != '\0') text.push_back(bytes_[offset++]);
        return text;
    }

    std::string Manifest() const {
        const HMODULE image = LoadLibraryExW(examined_.path.c_str(), nullptr,
                                             LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        if (image == nullptr) return {};
        std::string manifest;
        if (const HRSRC resource = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
            const auto* data = static_cast<const char*>(LockResource(LoadResource(image, resource)));
            manifest.assign(data, SizeofResource(image, resource));
        }
        FreeLibrary(image);
        return manifest;
    }

    const Examined examined_ = ExaminedProgram();
    const Expected expected_ = ExpectedFor(examined_.architecture);
    std::vector<char> bytes_;
    std::size_t ntOffset_ = 0;
    const IMAGE_FILE_HEADER* file_ = nullptr;
    WORD magic_ = 0;
    WORD subsystem_ = 0;
    WORD dllCharacteristics_ = 0;
    IMAGE_DATA_DIRECTORY imports_{};
    IMAGE_DATA_DIRECTORY certificates_{};   // its address is a file offset, not an RVA
};

TEST_F(RelauncherExecutable, IsAStrippedProgramOfItsSubsystemForItsProcessorWithAslrAndDep) {
    EXPECT_EQ(file_->Machine, expected_.machine);
    EXPECT_EQ(magic_, expected_.magic);
    // The tool opens no console; the check reports on one.
    EXPECT_EQ(subsystem_, IsTheCheck() ? IMAGE_SUBSYSTEM_WINDOWS_CUI : IMAGE_SUBSYSTEM_WINDOWS_GUI);
    EXPECT_TRUE(dllCharacteristics_ & IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE);
    EXPECT_TRUE(dllCharacteristics_ & IMAGE_DLLCHARACTERISTICS_NX_COMPAT);
    EXPECT_EQ(static_cast<bool>(dllCharacteristics_ & IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA),
              expected_.highEntropyAddresses);
    EXPECT_FALSE(file_->Characteristics & IMAGE_FILE_RELOCS_STRIPPED);
    EXPECT_EQ(file_->TimeDateStamp, 0u) << "a link timestamp makes builds differ";
    // Stripped: no COFF symbol table, whose names only help a debugger.
    EXPECT_EQ(file_->PointerToSymbolTable, 0u);
    EXPECT_EQ(file_->NumberOfSymbols, 0u);
}

// The certificate table, where there is one, as Windows requires it: at the
// end of the file, 8-byte aligned, one PKCS#7 signed-data entry that fits.
TEST_F(RelauncherExecutable, CarriesAWellFormedSignatureOrNone) {
    const char* setting = std::getenv("RELAUNCHER_EXPECT_SIGNED");
    const bool expectSigned = setting && std::string(setting) == "1";
    if (!expectSigned) {
        EXPECT_EQ(certificates_.VirtualAddress, 0u);
        EXPECT_EQ(certificates_.Size, 0u);
        return;
    }
    ASSERT_NE(certificates_.VirtualAddress, 0u) << "no certificate table";
    EXPECT_EQ(certificates_.VirtualAddress % 8, 0u);
    EXPECT_EQ(std::size_t{certificates_.VirtualAddress} + certificates_.Size, bytes_.size())
        << "the certificate table is not the end of the file";
    const auto* certificate = At<WIN_CERTIFICATE>(certificates_.VirtualAddress);
    ASSERT_NE(certificate, nullptr);
    EXPECT_LE(certificate->dwLength, certificates_.Size);
    EXPECT_GT(certificate->dwLength, offsetof(WIN_CERTIFICATE, bCertificate));
    EXPECT_EQ(certificate->wRevision, WIN_CERT_REVISION_2_0);
    EXPECT_EQ(certificate->wCertificateType, WIN_CERT_TYPE_PKCS_SIGNED_DATA);
}

TEST_F(RelauncherExecutable, ImportsOnlySystemDlls) {
    ASSERT_NE(imports_.VirtualAddress, 0u);
    std::set<std::string> imported;
    for (std::size_t offset = OffsetOf(imports_.VirtualAddress);; offset += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        const auto* descriptor = At<IMAGE_IMPORT_DESCRIPTOR>(offset);
        ASSERT_NE(descriptor, nullptr);
        if (descriptor->Name == 0) break;
        std::string name = StringAt(OffsetOf(descriptor->Name));
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        imported.insert(name);
    }
    // Exactly the DLLs of resources/system-dlls.txt (copied beside this
    // test), all DLLs of every Windows: anything else, or one more, is a
    // dependency the package would have to ship. advapi32: the stack
    // protector seeds its guard with CryptGenRandom; user32: the tool passes
    // on the right to come to the front; ole32: the tool's shell request runs
    // in a COM apartment. The companion reads version resources through the
    // system folder's version.dll, loaded by its path: not imported, so that
    // no version.dll beside it is loaded in its place.
    const std::set<std::string> expected = SystemDlls(ProgramName() + L".exe");
    ASSERT_FALSE(expected.empty()) << "system-dlls.txt names no DLLs for this program";
    EXPECT_EQ(imported, expected);
}

TEST_F(RelauncherExecutable, ItsManifestAsksForTheInvokersRightsOnly) {
    const std::string manifest = Manifest();
    ASSERT_FALSE(manifest.empty()) << "no manifest resource 1";
    EXPECT_NE(manifest.find("<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"),
              std::string::npos)
        << manifest;
    EXPECT_EQ(manifest.find("requireAdministrator"), std::string::npos);
    EXPECT_EQ(manifest.find("highestAvailable"), std::string::npos);
}

// Wine starts a program whatever processor its manifest names; Windows does not.
TEST_F(RelauncherExecutable, ItsManifestNamesItsOwnProcessor) {
    const std::string manifest = Manifest();
    const std::wstring program = ProgramName();
    const std::string name(program.begin(), program.end());
    const std::string identity = "<assemblyIdentity type=\"win32\" name=\"" + name + "\" version=\"1.1.0.0\" "
                                 "processorArchitecture=\"" +
                                 std::string(expected_.manifestArchitecture) + "\"/>";
    EXPECT_NE(manifest.find(identity), std::string::npos) << manifest;
    EXPECT_EQ(std::count(manifest.begin(), manifest.end(), '@'), 0) << "an unfilled placeholder";
}

TEST_F(RelauncherExecutable, ItsVersionIs1100) {
    const std::wstring& path = examined_.path;
    DWORD ignored = 0;
    std::vector<char> info(GetFileVersionInfoSizeW(path.c_str(), &ignored));
    ASSERT_FALSE(info.empty());
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, static_cast<DWORD>(info.size()), info.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010001u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00000000u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010001u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x00000000u);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

    for (const wchar_t* key : {L"\\StringFileInfo\\040904B0\\FileVersion",
                               L"\\StringFileInfo\\040904B0\\ProductVersion"}) {
        wchar_t* value = nullptr;
        ASSERT_TRUE(VerQueryValueW(info.data(), key, reinterpret_cast<void**>(&value), &length))
            << testing::PrintToString(std::string(key, key + std::wcslen(key)));
        EXPECT_EQ(std::wstring(value), L"1.1.0.0");
    }
    wchar_t* original = nullptr;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\StringFileInfo\\040904B0\\OriginalFilename",
                               reinterpret_cast<void**>(&original), &length));
    EXPECT_EQ(std::wstring(original), ProgramName() + L".exe");
}

}  // namespace
