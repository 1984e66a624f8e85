/*
 * Implements the private-profile calls on ini text files. Each call reads the whole file into
 * IniLine records, one per line, each classed as a section header, a key=value entry or other
 * text. Lookups walk these records by index, and a section runs from its header to the next
 * header. GetPrivateProfileString does the reads, and it also lists sections or keys when section
 * or key is null. WritePrivateProfileString takes an exclusive lock file, edits the line list and
 * writes every line back with CRLF endings through ReplaceFileAtomically, keeping comments and
 * other lines as they were.
 */
#include "win/ini.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "file_util.h"
#include "text.h"
#include "win/root.h"

namespace win {

using detail::EqualsNoCase;
using detail::TrimBlanks;

namespace {

struct IniLine {
    std::string text;  // the line as written, without its line end
    enum class Kind { kOther, kSection, kEntry } kind = Kind::kOther;
    std::string_view name() const {
        if (kind == Kind::kSection)
            return TrimBlanks(std::string_view(text).substr(1, text.find(']') - 1));
        if (kind == Kind::kEntry)
            return TrimBlanks(std::string_view(text).substr(0, text.find('=')));
        return {};
    }
    std::string_view value() const {
        // Meaningful only for entries; the value is everything after the first '=', so "a=b=c"
        // gives "b=c".
        return TrimBlanks(std::string_view(text).substr(text.find('=') + 1));
    }
};

std::vector<IniLine> ParseIni(std::string_view content) {
    if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
    std::vector<IniLine> lines;
    while (!content.empty()) {
        size_t end = content.find('\n');
        std::string_view raw = content.substr(0, end);
        // The last line needs no newline, and a trailing newline produces no empty final line.
        content = end == std::string_view::npos ? std::string_view{} : content.substr(end + 1);
        // Accepts both LF and CRLF endings; the stored text has neither.
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        IniLine line{std::string(raw)};
        std::string_view trimmed = TrimBlanks(raw);
        if (!trimmed.empty() && trimmed.front() == '[' &&
            trimmed.find(']') != std::string_view::npos) {
            line.text = std::string(trimmed);
            line.kind = IniLine::Kind::kSection;
        } else if (!trimmed.empty() && trimmed.front() != ';' &&
                   trimmed.find('=') != std::string_view::npos) {
            line.kind = IniLine::Kind::kEntry;
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

bool LoadIni(const char* file, std::vector<IniLine>* lines) {
    std::string content;
    // A null name or any read failure returns false and leaves *lines untouched.
    if (file == nullptr || detail::ReadWholeFile(file, &content) != ERROR_SUCCESS) return false;
    *lines = ParseIni(content);
    return true;
}

// Index of the first section line named `section`, or lines.size().
size_t FindSection(const std::vector<IniLine>& lines, std::string_view section) {
    for (size_t i = 0; i < lines.size(); ++i) {
        // Matches case-insensitively and returns the first match, so lookups ignore any later
        // header with the same name.
        if (lines[i].kind == IniLine::Kind::kSection && EqualsNoCase(lines[i].name(), section))
            return i;
    }
    return lines.size();
}

// One past the last line of the section that starts at `start`.
size_t SectionEnd(const std::vector<IniLine>& lines, size_t start) {
    size_t end = start + 1;
    while (end < lines.size() && lines[end].kind != IniLine::Kind::kSection)
        ++end;
    return end;
}

size_t FindEntry(const std::vector<IniLine>& lines, size_t start, size_t end,
                 std::string_view key) {
    // Scans from the line after the header, and the first match wins; end means the key is absent.
    for (size_t i = start + 1; i < end; ++i) {
        if (lines[i].kind == IniLine::Kind::kEntry && EqualsNoCase(lines[i].name(), key)) return i;
    }
    return end;
}

std::string_view Unquote(std::string_view value) {
    // Strips one pair of matching single or double quotes; "'x'" gives x, but a value with
    // mismatched quotes is returned unchanged.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

DWORD CopyText(std::string_view text, char* buffer, DWORD size) {
    // Copies at most size - 1 bytes and always adds the terminating NUL; size must be at least 1,
    // which every caller ensures.
    DWORD copied = std::min<DWORD>(static_cast<DWORD>(text.size()), size - 1);
    if (copied > 0) std::memcpy(buffer, text.data(), copied);
    buffer[copied] = '\0';
    return copied;
}

// Copies a NUL-separated list ending in a second NUL; a list cut short returns size - 2.
DWORD CopyList(const std::vector<std::string_view>& names, char* buffer, DWORD size) {
    if (size < 2) {
        if (size == 1) buffer[0] = '\0';
        return 0;
    }
    DWORD pos = 0;
    for (std::string_view name : names) {
        // Each name needs its bytes plus a NUL, and one byte is kept for the final NUL; for
        // example, size 6 with "ab" and "cde" stores ab, NUL, c, NUL, NUL and returns 4.
        if (pos + name.size() + 1 > size - 1) {
            DWORD room = size - 2 - std::min(pos, size - 2);
            if (room > 0)
                std::memcpy(buffer + pos, name.data(), std::min<size_t>(room, name.size()));
            buffer[size - 2] = '\0';
            buffer[size - 1] = '\0';
            return size - 2;
        }
        if (!name.empty()) std::memcpy(buffer + pos, name.data(), name.size());
        pos += static_cast<DWORD>(name.size());
        buffer[pos++] = '\0';
    }
    // The second, closing NUL; an empty list writes two NULs and returns 0.
    buffer[pos] = '\0';
    return pos;
}

// The lock file that serialises writers of `file`: named by a hash of the absolute path, so
// nothing is left beside the ini file itself.
std::filesystem::path IniLockFile(const char* file) {
    std::error_code error;
    // The error_code overload keeps absolute from throwing, and lexically_normal makes "a/./b.ini"
    // and "a/b.ini" share one lock.
    std::string absolute = std::filesystem::absolute(file, error).lexically_normal().string();
    char name[32];
    std::snprintf(name, sizeof name, "ini-%016zx.lock", std::hash<std::string>{}(absolute));
    try {
        // If RootFolder throws filesystem_error, the lock file goes next to the ini file instead.
        return RootFolder("locks") / name;
    } catch (const std::filesystem::filesystem_error&) {
        return std::filesystem::path(file) += ".lock";
    }
}

}  // namespace

DWORD GetPrivateProfileString(const char* section, const char* key, const char* defaultValue,
                              char* buffer, DWORD size, const char* file) {
    if (buffer == nullptr || size == 0) return 0;
    std::vector<IniLine> lines;
    bool loaded = LoadIni(file, &lines);
    // A null section lists every section name and ignores key and defaultValue; a missing file
    // lists nothing.
    if (section == nullptr) {
        std::vector<std::string_view> names;
        for (const IniLine& line : lines)
            if (line.kind == IniLine::Kind::kSection) names.push_back(line.name());
        return CopyList(names, buffer, size);
    }
    // start == lines.size() means the section is missing; end then equals start, so the loops
    // below see no lines.
    size_t start = loaded ? FindSection(lines, section) : lines.size();
    size_t end = start < lines.size() ? SectionEnd(lines, start) : start;
    if (key == nullptr) {
        std::vector<std::string_view> names;
        for (size_t i = start + 1; i < end; ++i)
            if (lines[i].kind == IniLine::Kind::kEntry) names.push_back(lines[i].name());
        return CopyList(names, buffer, size);
    }
    size_t entry = start < lines.size() ? FindEntry(lines, start, end, key) : end;
    if (entry < end) return CopyText(Unquote(lines[entry].value()), buffer, size);
    // Only trailing spaces are dropped from the default, so "abc  " gives 3 characters.
    std::string_view fallback = defaultValue != nullptr ? defaultValue : "";
    while (!fallback.empty() && fallback.back() == ' ')
        fallback.remove_suffix(1);
    return CopyText(fallback, buffer, size);
}

unsigned GetPrivateProfileInt(const char* section, const char* key, int defaultValue,
                              const char* file) {
    char text[64];
    // A value that does not start with a digit, including a sign or an empty value, gives the
    // default; strtoul stops at the first non-digit, so "12ab" gives 12.
    if (GetPrivateProfileString(section, key, "", text, sizeof text, file) == 0 || text[0] < '0' ||
        text[0] > '9')
        return static_cast<unsigned>(defaultValue);
    return static_cast<unsigned>(std::strtoul(text, nullptr, 10));
}

BOOL WritePrivateProfileString(const char* section, const char* key, const char* value,
                               const char* file) {
    if (section == nullptr || file == nullptr) {
        SetLastError(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        return FALSE;
    }
    // Writers of the same file in several processes take turns on a lock file of the root.
    detail::FileLock lock(IniLockFile(file), detail::FileLock::Mode::kExclusive);
    if (lock.error() != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(lock.error()));
        return FALSE;
    }
    std::vector<IniLine> lines;
    // Any read failure, a missing file included, starts from no lines, so the write creates the
    // file.
    LoadIni(file, &lines);
    size_t start = FindSection(lines, section);
    if (start == lines.size()) {
        // Deleting a key or section that does not exist changes nothing, and the file is not
        // rewritten.
        if (key == nullptr || value == nullptr) return TRUE;  // nothing to delete
        // A new section goes at the end; start already equals the old size, which is now the new
        // header's index.
        lines.push_back(IniLine{"[" + std::string(section) + "]", IniLine::Kind::kSection});
    }
    size_t end = SectionEnd(lines, start);
    if (key == nullptr) {
        // A null key deletes the header and every line up to the next header, comments included.
        lines.erase(lines.begin() + static_cast<long>(start),
                    lines.begin() + static_cast<long>(end));
    } else {
        size_t entry = FindEntry(lines, start, end, key);
        if (value == nullptr) {
            if (entry < end) lines.erase(lines.begin() + static_cast<long>(entry));
        } else {
            // The new text replaces the whole old line and is written without blanks around '='
            // and without quotes.
            IniLine line{std::string(key) + "=" + value, IniLine::Kind::kEntry};
            if (entry < end)
                lines[entry] = std::move(line);
            else {
                // After the section's last entry, before any blank lines that end it.
                size_t at = end;
                // For example, with the header at 0, an entry at 1, a blank line at 2 and the next
                // header at 3, end is 3 and at stops at 2, so the new entry goes in before the
                // blank line.
                while (at > start + 1 && TrimBlanks(lines[at - 1].text).empty())
                    --at;
                lines.insert(lines.begin() + static_cast<long>(at), std::move(line));
            }
        }
    }
    std::string content;
    for (const IniLine& line : lines)
        content += line.text + "\r\n";
    // The whole file is rewritten even for a single change, and every untouched line keeps its
    // text.
    LONG result = detail::ReplaceFileAtomically(file, content);
    if (result != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(result));
        return FALSE;
    }
    return TRUE;
}

}  // namespace win
