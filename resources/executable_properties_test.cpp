// The built Relauncher.exe as Windows sees it: a 32-bit x86 GUI program with
// ASLR and DEP, no link timestamp, importing only DLLs every Windows has, with
// its manifest and version resource.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "testing/package_harness.h"

namespace {

std::wstring RelauncherPath() { return harness::BuiltProgram(L"Relauncher.exe"); }

class RelauncherExecutable : public testing::Test {
protected:
    void SetUp() override {
        std::ifstream file(RelauncherPath().c_str(), std::ios::binary);
        ASSERT_TRUE(file) << "Relauncher.exe is not beside the test";
        bytes_.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        ASSERT_GE(bytes_.size(), sizeof(IMAGE_DOS_HEADER));
        const auto* dos = At<IMAGE_DOS_HEADER>(0);
        ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
        headers_ = At<IMAGE_NT_HEADERS32>(static_cast<std::size_t>(dos->e_lfanew));
        ASSERT_NE(headers_, nullptr);
        ASSERT_EQ(headers_->Signature, IMAGE_NT_SIGNATURE);
    }

    template <typename T>
    const T* At(std::size_t offset) const {
        return offset + sizeof(T) <= bytes_.size() ? reinterpret_cast<const T*>(&bytes_[offset]) : nullptr;
    }

    // The file offset of a relative virtual address.
    std::size_t OffsetOf(DWORD rva) const {
        const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(headers_);
        for (WORD i = 0; i < headers_->FileHeader.NumberOfSections; ++i, ++section) {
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

    std::vector<char> bytes_;
    const IMAGE_NT_HEADERS32* headers_ = nullptr;
};

TEST_F(RelauncherExecutable, IsA32BitGuiProgramWithAslrAndDep) {
    EXPECT_EQ(headers_->FileHeader.Machine, IMAGE_FILE_MACHINE_I386);
    EXPECT_EQ(headers_->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR32_MAGIC);
    EXPECT_EQ(headers_->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
    const WORD flags = headers_->OptionalHeader.DllCharacteristics;
    EXPECT_TRUE(flags & IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE);
    EXPECT_TRUE(flags & IMAGE_DLLCHARACTERISTICS_NX_COMPAT);
    EXPECT_FALSE(headers_->FileHeader.Characteristics & IMAGE_FILE_RELOCS_STRIPPED);
    EXPECT_EQ(headers_->FileHeader.TimeDateStamp, 0u) << "a link timestamp makes builds differ";
}

TEST_F(RelauncherExecutable, ImportsOnlySystemDlls) {
    const IMAGE_DATA_DIRECTORY& directory =
        headers_->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    ASSERT_NE(directory.VirtualAddress, 0u);
    std::set<std::string> imported;
    for (std::size_t offset = OffsetOf(directory.VirtualAddress);; offset += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        const auto* descriptor = At<IMAGE_IMPORT_DESCRIPTOR>(offset);
        ASSERT_NE(descriptor, nullptr);
        if (descriptor->Name == 0) break;
        std::string name = StringAt(OffsetOf(descriptor->Name));
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        imported.insert(name);
    }
    EXPECT_EQ(imported, (std::set<std::string>{"kernel32.dll", "msvcrt.dll", "shell32.dll"}));
}

TEST_F(RelauncherExecutable, ItsManifestAsksForTheInvokersRightsOnly) {
    const HMODULE image = LoadLibraryExW(RelauncherPath().c_str(), nullptr,
                                         LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(image, nullptr);
    const HRSRC resource = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(resource, nullptr) << "no manifest resource 1";
    const auto* data = static_cast<const char*>(LockResource(LoadResource(image, resource)));
    const std::string manifest(data, SizeofResource(image, resource));
    FreeLibrary(image);

    EXPECT_NE(manifest.find("<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"),
              std::string::npos)
        << manifest;
    EXPECT_EQ(manifest.find("requireAdministrator"), std::string::npos);
    EXPECT_EQ(manifest.find("highestAvailable"), std::string::npos);
}

TEST_F(RelauncherExecutable, ItsVersionIs1000) {
    const std::wstring path = RelauncherPath();
    DWORD ignored = 0;
    std::vector<char> info(GetFileVersionInfoSizeW(path.c_str(), &ignored));
    ASSERT_FALSE(info.empty());
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, static_cast<DWORD>(info.size()), info.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0u);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

    for (const wchar_t* key : {L"\\StringFileInfo\\040904B0\\FileVersion",
                               L"\\StringFileInfo\\040904B0\\ProductVersion"}) {
        wchar_t* value = nullptr;
        ASSERT_TRUE(VerQueryValueW(info.data(), key, reinterpret_cast<void**>(&value), &length))
            << testing::PrintToString(std::string(key, key + std::wcslen(key)));
        EXPECT_EQ(std::wstring(value), L"1.0.0.0");
    }
}

}  // namespace
