/*
 * Reads one caption or message from the language file in the installation folder and turns its two
 * escapes into a line break and a blank. Line labels 10 to 40 track the step reached, so a failure
 * is logged with the step it happened in. Every failure gives "", so callers always get a string.
 */
#include "app/language.h"

#include "app/host.h"
#include "app/settings.h"
#include "app/system.h"
#include "win/ini.h"

namespace plenara {
namespace {

// Replaces every two-character escape "\<letter>" (either case) by `by`.
void ReplaceEscape(std::string* text, char letter, char by) {
    // Each hit is a backslash; only one followed by the letter is replaced, and any other
    // backslash is left as it is.
    for (size_t at = 0; (at = text->find('\\', at)) != std::string::npos;) {
        if (at + 1 < text->size() &&
            std::tolower(static_cast<unsigned char>((*text)[at + 1])) == letter) {
            text->replace(at, 2, 1, by);
        }
        // Moves past the character just inserted, so it is never scanned again: "a\\nb" becomes
        // "a\nb" and is not read a second time.
        ++at;
    }
}

}  // namespace

std::string GetString(Host& host, const std::string& section, const std::string& key) {
    long line = 10;
    try {
        std::string instDir =
            ValueText(host.registry.GetValue(kPlenaraKey, "InstDir", std::string()));
        line = 20;
        std::string file;
        // When the file is not there, `file` stays empty.
        if (FileExists(instDir + kLanguageFile)) file = instDir + kLanguageFile;
        line = 30;
        // `file` equals the bare name only when InstDir is empty and the file exists; that file
        // would be the current folder's, so it is refused.
        if (file == kLanguageFile) {
            host.Log(ErrorInfo{0, "No string file", "Plenara", line},
                     "mGetPrivateProfileString_GetString()", line,
                     " No string file; Line = " + std::to_string(line));
            return "";
        }
        line = 40;
        // Zero-filled, and its size limits the text: at most 255 characters plus the terminating
        // NUL.
        char buffer[256] = {};
        win::DWORD length = win::GetPrivateProfileString(section.c_str(), key.c_str(), kMissingText,
                                                         buffer, sizeof buffer, file.c_str());
        // Uses the returned count rather than the NUL, so the text is exactly what was copied.
        std::string text(buffer, length);
        // Line breaks are done first; for example "One\nTwo\tThree" gives two lines, the second
        // "Two Three".
        ReplaceEscape(&text, 'n', '\n');
        ReplaceEscape(&text, 't', ' ');
        return text;
    } catch (const std::exception& error) {
        host.LogException(error, "mGetPrivateProfileString_GetString()", line, LineComment(line));
        return "";
    }
}

}  // namespace plenara
