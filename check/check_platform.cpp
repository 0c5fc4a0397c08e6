/*
 * Puts the check's questions to Windows, about paths, files, version resources, processes and
 * argument splitting, and writes its texts out. The queries stand alone and share no state; those
 * that return an optional give none when the system refuses, so a report can go on without that
 * fact. Text is turned into wide strings on the way into the API and back on the way out. Output
 * first finds its stream, then goes to a console as UTF-16 pieces or to a file or pipe as UTF-8
 * bytes. LastError is only meaningful straight after the call that failed.
 */
#include "check/check_platform.h"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <string>

#include "check/check_report.h"
#include "platform/platform.h"
#include "platform/wide_text.h"
#include "restart/system_dlls.h"

// Checked while compiling, against the names in the Windows headers. KindOfFile relies on this
// split to tell a missing file from one it could not examine.
static_assert(check::MeansNotThere(ERROR_FILE_NOT_FOUND) && check::MeansNotThere(ERROR_PATH_NOT_FOUND) &&
                  check::MeansNotThere(ERROR_INVALID_DRIVE) && check::MeansNotThere(ERROR_BAD_NETPATH) &&
                  check::MeansNotThere(ERROR_BAD_NET_NAME),
              "the codes of a file that is not there");
// Access denied may hide a file that exists, so calling it missing would mislead the user.
static_assert(!check::MeansNotThere(ERROR_ACCESS_DENIED) && !check::MeansNotThere(ERROR_INVALID_NAME),
              "a refusal is no answer");

namespace check {
namespace {

using platform::FromWide;
using platform::Wide;

// version.dll's functions, bound at run time from the system folder's copy.
using GetFileVersionInfoSizeWFn = DWORD(WINAPI*)(LPCWSTR file, LPDWORD handle);
using GetFileVersionInfoWFn = BOOL(WINAPI*)(LPCWSTR file, DWORD handle, DWORD size, LPVOID data);
using VerQueryValueWFn = BOOL(WINAPI*)(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, PUINT length);

// The limited right is granted for more processes than the full query right, and it is enough for
// the image path and for opening the token.
platform::UniqueHandle OpenToQuery(std::uint32_t processId) {
    return platform::UniqueHandle(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
}

// GetStdHandle has two ways to give no stream, null when there is none and INVALID_HANDLE_VALUE on
// failure; folding them lets callers test for null alone.
HANDLE Stream(DWORD stream) {
    const HANDLE handle = GetStdHandle(stream);
    return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

// The mode itself is not used: the call succeeds only on a console handle, which tells a console
// from a redirected stream.
bool IsConsole(HANDLE handle) {
    DWORD mode = 0;
    return GetConsoleMode(handle, &mode) != 0;
}

// In pieces the console's heap can take; a piece the console takes only some of
// goes on from where it stopped, and a failed write ends the text there.
void WriteConsoleText(HANDLE console, TextView text) {
    for (TextView piece : ConsolePieces(text, kConsolePieceUnits)) {
        while (!piece.empty()) {
            const std::wstring units = Wide(piece);
            DWORD written = 0;
            // Success with nothing written also ends the text, as the loop would otherwise repeat
            // the same piece for ever.
            if (!WriteConsoleW(console, units.data(), static_cast<DWORD>(units.size()), &written, nullptr) ||
                written == 0) {
                return;
            }
            // If 10 of 12 units were taken, the next round writes the last 2. The minimum keeps
            // the cut within the piece, since removing more than it holds is undefined.
            piece.remove_prefix(std::min<std::size_t>(written, piece.size()));
        }
    }
}

// For a file or a pipe: UTF-8 with CRLF line ends, as Windows readers expect.
void WriteBytes(HANDLE handle, const std::string& utf8) {
    // Texts must arrive with bare \n: "a\nb" leaves as "a\r\nb", but a \r already there would be
    // doubled. Going byte by byte is right for UTF-8, where the byte of \n never occurs inside a
    // longer character.
    std::string crlf;
    for (const char byte : utf8) {
        if (byte == '\n') crlf += '\r';
        crlf += byte;
    }
    DWORD written = 0;
    WriteFile(handle, crlf.data(), static_cast<DWORD>(crlf.size()), &written, nullptr);
}

void Write(DWORD stream, const Text& text) {
    const HANDLE handle = Stream(stream);
    if (handle == nullptr) return;
    if (IsConsole(handle)) {
        WriteConsoleText(handle, text);
    } else {
        WriteBytes(handle, Utf8(text));
    }
}

}  // namespace

std::optional<Text> FullPath(const Text& path) {
    const std::wstring wide = Wide(path);
    std::wstring full(32768, L'\0');
    const DWORD length = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    // On success the length leaves out the terminator; if the buffer is too small it is the size
    // needed, so a length at or above the buffer's size means no usable path. The file need not
    // exist, which is left to KindOfFile.
    if (length == 0 || length >= full.size()) return std::nullopt;
    return FromWide(full.data(), length);
}

FileState KindOfFile(const Text& path) {
    const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        return {attributes & FILE_ATTRIBUTE_DIRECTORY ? FileKind::Directory : FileKind::File, 0};
    }
    const DWORD error = GetLastError();
    // File not found becomes Missing, access denied becomes Unexamined; the code is handed on in
    // both cases.
    return {MeansNotThere(error) ? FileKind::Missing : FileKind::Unexamined, error};
}

std::optional<Text> OriginalFilename(const Text& path) {
    // version.dll is no KnownDLL: imported, or loaded by name, it would be
    // taken from this program's folder first, which the package's users may
    // be able to write to. So the system folder's, by its full path.
    const platform::UniqueModule version = LoadSystemModule(u"version.dll");
    if (!version) return std::nullopt;
    const auto getSize =
        platform::As<GetFileVersionInfoSizeWFn>(platform::FindProcedure(version.get(), "GetFileVersionInfoSizeW"));
    const auto getInfo =
        platform::As<GetFileVersionInfoWFn>(platform::FindProcedure(version.get(), "GetFileVersionInfoW"));
    const auto queryValue = platform::As<VerQueryValueWFn>(platform::FindProcedure(version.get(), "VerQueryValueW"));
    if (!getSize || !getInfo || !queryValue) return std::nullopt;

    const std::wstring wide = Wide(path);
    DWORD ignored = 0;
    // A size of 0 means no version information could be found and leaves the block empty, which
    // the next line catches. The pointers queried below point into this block, so it must outlive
    // them.
    std::vector<char> info(getSize(wide.c_str(), &ignored));
    if (info.empty() || !getInfo(wide.c_str(), 0, static_cast<DWORD>(info.size()), info.data())) {
        return std::nullopt;
    }
    // The first language the resource lists.
    struct Translation {
        WORD language;
        WORD codePage;
    };
    Translation* translations = nullptr;
    UINT size = 0;
    // Here the size counts bytes, and at least one whole pair must be there before the first is
    // read.
    if (!queryValue(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations), &size) ||
        size < sizeof(Translation)) {
        return std::nullopt;
    }
    wchar_t key[64];
    // Language 0x0409 with code page 0x04b0 gives \StringFileInfo\040904b0\OriginalFilename, 41
    // units and a terminator, which fits the 64.
    swprintf(key, 64, L"\\StringFileInfo\\%04x%04x\\OriginalFilename", translations->language,
             translations->codePage);
    wchar_t* value = nullptr;
    if (!queryValue(info.data(), key, reinterpret_cast<void**>(&value), &size) || size == 0) {
        return std::nullopt;
    }
    // For a string the size counts characters, so it bounds the search for the terminator and a
    // value without one is not read past its end.
    return FromWide(value, wcsnlen(value, size));
}   // the module is freed here: nothing it gave is used after this

std::optional<Text> ProcessImagePath(std::uint32_t processId) {
    const platform::UniqueHandle process = OpenToQuery(processId);
    if (!process) return std::nullopt;
    std::wstring path(32768, L'\0');
    // Goes in as the room in the buffer and comes back as the path's length without the
    // terminator.
    DWORD length = static_cast<DWORD>(path.size());
    if (!QueryFullProcessImageNameW(static_cast<HANDLE>(process.get()), 0, path.data(), &length)) {
        return std::nullopt;
    }
    return FromWide(path.data(), length);
}

std::optional<std::uint32_t> ProcessSession(std::uint32_t processId) {
    DWORD session = 0;
    // Session 0 is a real session, so failure has to be none and not 0.
    if (!ProcessIdToSessionId(processId, &session)) return std::nullopt;
    return session;
}

std::optional<Text> ProcessUser(std::uint32_t processId) {
    const platform::UniqueHandle process = OpenToQuery(processId);
    HANDLE token = nullptr;
    if (!process || !OpenProcessToken(static_cast<HANDLE>(process.get()), TOKEN_QUERY, &token)) {
        return std::nullopt;
    }
    // Closes the token on every return below; the raw handle stays in use only while this owner
    // lives.
    const platform::UniqueHandle tokenOwner(token);
    DWORD size = 0;
    // This call is meant to fail: it only reports how large the buffer must be, and a size still 0
    // means even that was refused.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<char> buffer(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return std::nullopt;
    // The SID lies inside buffer, which must stay unchanged until the lookup is done.
    const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    wchar_t name[256] = {};
    wchar_t domain[256] = {};
    DWORD nameLength = 256;
    DWORD domainLength = 256;
    SID_NAME_USE use;
    if (!LookupAccountSidW(nullptr, sid, name, &nameLength, domain, &domainLength, &use)) return std::nullopt;
    return AccountName(FromWide(domain, 256), FromWide(name, 256));
}

std::uint32_t LastError() { return GetLastError(); }

std::vector<Text> ArgumentsReceived(const Text& program, const Text& parameters) {
    std::vector<Text> arguments;
    if (parameters.empty()) return arguments;
    // The program is quoted so that a path with blanks stays one entry, the one the loop below
    // skips. With parameters "a b" c the count is 3 and the result is a b and c.
    const std::wstring line = L"\"" + Wide(program) + L"\" " + Wide(parameters);
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(line.c_str(), &count);
    if (argv == nullptr) return arguments;
    for (int i = 1; i < count; ++i) arguments.push_back(FromWide(argv[i], wcslen(argv[i])));
    // The array and its strings are one allocation, freed once and only after the texts have been
    // copied out.
    LocalFree(argv);
    return arguments;
}

void WriteOutput(const Text& text) { Write(STD_OUTPUT_HANDLE, text); }

void WriteOutputUtf8(const std::string& utf8) {
    const HANDLE handle = Stream(STD_OUTPUT_HANDLE);
    // An empty text must stop here, because MultiByteToWideChar fails on a length of 0.
    if (handle == nullptr || utf8.empty()) return;
    if (!IsConsole(handle)) {
        WriteBytes(handle, utf8);
        return;
    }
    // The first call only measures, the second fills the string. The console gets UTF-16 because
    // raw UTF-8 bytes would be shown by its current code page.
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
    WriteConsoleText(handle, FromWide(wide.data(), wide.size()));
}
void WriteError(const Text& text) { Write(STD_ERROR_HANDLE, text); }

}  // namespace check
