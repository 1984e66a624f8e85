// Private-profile (ini) files read and written as GetPrivateProfileString and
// WritePrivateProfileString do. Section and key names compare without regard to case;
// files are UTF-8 text with "\n" or "\r\n" line ends, ";" starts a comment line.
#pragma once

#include <string>
#include <string_view>

#include "win/types.h"

namespace win {

// Copies the value of `key` in `section` of `file` into `buffer` (`size` characters with the
// NUL) and returns the characters copied without the NUL. A missing file, section or key gives
// `defaultValue` (trailing blanks removed; null means ""). Blanks around the value and one
// pair of matching quotes are removed; a value that does not fit is cut to size - 1.
// A null `section` lists the section names, a null `key` the keys of the section, each
// followed by a NUL and the list by a second NUL; a list that does not fit returns size - 2.
DWORD GetPrivateProfileString(const char* section, const char* key, const char* defaultValue,
                              char* buffer, DWORD size, const char* file);

// The value as an unsigned number (leading decimal digits), or `defaultValue`.
unsigned GetPrivateProfileInt(const char* section, const char* key, int defaultValue,
                              const char* file);

// Sets `key` to `value` in `section`, creating the file, section and key as needed. A null
// `value` deletes the key, a null `key` the whole section. The file is replaced atomically.
BOOL WritePrivateProfileString(const char* section, const char* key, const char* value,
                               const char* file);

}  // namespace win
