// Expansion of "%NAME%" references in registry strings.
#include <cstdlib>
#include <cstring>

#include "text.h"
#include "win/paths.h"
#include "win/registry.h"

// The process environment, scanned only when the exact-case getenv lookup finds nothing.
extern char** environ;

namespace win {

namespace {

// Tries an exact getenv first, then the first environment entry whose name matches without case,
// then built-in Windows names; on false `value` is left untouched.
bool LookUpVariable(const std::string& name, std::string* value) {
    if (const char* exact = std::getenv(name.c_str())) {
        *value = exact;
        return true;
    }
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view pair(*entry);
        size_t equals = pair.find('=');
        if (equals != std::string_view::npos &&
            detail::EqualsNoCase(pair.substr(0, equals), name)) {
            *value = pair.substr(equals + 1);
            return true;
        }
    }
    // Names every Windows environment has.
    if (detail::EqualsNoCase(name, "APPDATA"))
        *value = GetSpecialFolder(CSIDL_APPDATA);
    else if (detail::EqualsNoCase(name, "LOCALAPPDATA"))
        *value = GetSpecialFolder(CSIDL_LOCAL_APPDATA);
    else if (detail::EqualsNoCase(name, "TEMP") || detail::EqualsNoCase(name, "TMP")) {
        *value = GetTempPath();
        value->pop_back();  // without the trailing "/"
    } else if (detail::EqualsNoCase(name, "USERPROFILE"))
        *value = GetDriveRoot();
    else if (detail::EqualsNoCase(name, "USERNAME"))
        *value = GetUserName();
    else
        return false;
    return true;
}

}  // namespace

std::string ExpandEnvironmentStrings(std::string_view source) {
    std::string out;
    size_t pos = 0;
    while (pos < source.size()) {
        size_t open = source.find('%', pos);
        if (open == std::string_view::npos) break;
        // A "%" with no closing partner ends the loop, and everything from `pos` is copied
        // unchanged.
        size_t close = source.find('%', open + 1);
        if (close == std::string_view::npos) break;
        out.append(source.substr(pos, open - pos));
        std::string name(source.substr(open + 1, close - open - 1));
        std::string value;
        if (!name.empty() && LookUpVariable(name, &value)) {
            out += value;
            pos = close + 1;
        } else {
            // Not a variable: keep the text and let the closing "%" open the next name.
            out.append(source.substr(open, close - open));
            // For "100%%TEMP%" the empty name keeps one "%", the second "%" then opens TEMP, and
            // the result is "100%" followed by the temporary folder.
            pos = close;
        }
    }
    out.append(source.substr(pos));
    return out;
}

// Returns the needed size even when nothing is copied, so a caller can ask with size 0 and call
// again with a buffer that large; a null source gives 0.
DWORD ExpandEnvironmentStrings(const char* source, char* destination, DWORD size) {
    if (source == nullptr) return 0;
    std::string expanded = ExpandEnvironmentStrings(std::string_view(source));
    // The +1 counts the NUL: an expansion of "abc" needs 4.
    auto needed = static_cast<DWORD>(expanded.size() + 1);
    if (destination != nullptr && size >= needed)
        std::memcpy(destination, expanded.c_str(), needed);
    return needed;
}

}  // namespace win
