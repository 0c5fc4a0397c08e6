/*
 * Leaves small UTF-16 files named by kind and process id, and counts the records among them.
 * Records and notes both pass through WriteWhole, so a second one of the same kind from one
 * process replaces the first. The directory is joined to the name as it stands, so it must end in
 * a backslash, as DirectoryOf returns it.
 */
#include "testing/start_record.h"

#include <shellapi.h>

namespace {

std::wstring CurrentDirectory() {
    std::wstring directory(32768, L'\0');
    // The call returns the length without the terminator, or 0 on failure, which leaves an empty
    // string.
    directory.resize(GetCurrentDirectoryW(static_cast<DWORD>(directory.size()), directory.data()));
    return directory;
}

void AddField(std::wstring& record, const std::wstring& field) {
    record += field;
    record += L'\0';
}

// Written under another name and then renamed, so a reader never sees half.
void WriteWhole(const std::wstring& path, const std::wstring& content) {
    const std::wstring partial = path + L".partial";
    const HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, content.data(), static_cast<DWORD>(content.size() * sizeof(wchar_t)), &written,
              nullptr);
    // Opened with no sharing, the file must be closed before it can be renamed.
    CloseHandle(file);
    MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

std::wstring OwnFileName(const std::wstring& directory, const std::wstring& kind) {
    return directory + kind + L"-" + std::to_wstring(GetCurrentProcessId());
}

}  // namespace

std::wstring OwnModulePath() {
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

std::wstring DirectoryOf(const std::wstring& path) {
    // Without a backslash, npos + 1 is 0 and the result is empty. "C:\a\b.exe" gives "C:\a\",
    // which itself comes back unchanged, so drop its last backslash to go up.
    return path.substr(0, path.find_last_of(L'\\') + 1);
}

void WriteStartRecord(const std::wstring& directory, const std::wstring& kind, LONGLONG startTicks) {
    const std::wstring commandLine = GetCommandLineW();
    std::wstring record;
    AddField(record, std::to_wstring(startTicks));
    AddField(record, OwnModulePath());
    AddField(record, CurrentDirectory());
    AddField(record, commandLine);
    int count = 0;
    if (LPWSTR* argv = CommandLineToArgvW(commandLine.c_str(), &count)) {
        for (int i = 0; i < count; ++i) AddField(record, argv[i]);
        LocalFree(argv);
    }

    WriteWhole(OwnFileName(directory, kind) + L".record", record);
}

void WriteNote(const std::wstring& directory, const std::wstring& kind, const std::wstring& text) {
    WriteWhole(OwnFileName(directory, kind) + L".note", text);
}

int CountStartRecords(const std::wstring& directory, const std::wstring& kind) {
    WIN32_FIND_DATAW found;
    // Unfinished files end in ".partial" and notes in ".note", so neither is counted.
    const HANDLE search = FindFirstFileW((directory + kind + L"-*.record").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return 0;
    int count = 0;
    do {
        ++count;
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return count;
}
