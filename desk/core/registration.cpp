/*
 * Writes desk's registry entries, removes them and reads them back. RegisterDesk stores the
 * program path under App Paths, then the version value under kOutlookKey, then runs the COM
 * registration script, and stops at the first step that fails. UnregisterDesk undoes all three.
 * RegisteredMajorVersion and EnsureVersionValue both read the version value through ReadVersion.
 */
#include "registration.h"

#include <cstring>

#include "com/registrar.h"
#include "win/guid.h"
#include "win/registry.h"
#include "win/shell.h"

namespace desk {

using namespace win;

namespace {

std::string AppPathsKey() { return std::string(kAppPathsKey) + "\\" + kOutlookProgram; }

// Returns Create's code when the key cannot be opened or created, and otherwise RegSetValueEx's
// code.
LONG WriteString(const std::string& key, const char* name, const std::string& text) {
    RegKey opened;
    LONG rc = opened.Create(HKEY_LOCAL_MACHINE, key);
    std::vector<BYTE> bytes = RegStringBytes(text);
    if (rc == ERROR_SUCCESS)
        rc = RegSetValueEx(opened.get(), name, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size()));
    return rc;
}

bool ReadVersion(std::string* text) {
    RegKey key;
    DWORD type = 0;
    std::vector<BYTE> data;
    if (key.Open(HKEY_LOCAL_MACHINE, kOutlookKey) != ERROR_SUCCESS ||
        key.QueryValue(kVersionValue, &type, &data) != ERROR_SUCCESS || type != REG_SZ)
        return false;
    text->assign(data.begin(), data.end());
    // Stored text may end in NULs, and trimming drops them: "12.0.0.6423\0" becomes "12.0.0.6423",
    // and a value of only NULs becomes empty.
    text->erase(text->find_last_not_of('\0') + 1);
    return true;
}

// "Outlook.Application" and "Desk.Driver" served by desk's program; -Embedding is added when
// COM starts it.
constexpr const char* kServerScript = R"(
HKCR
{
    Outlook.Application = s 'Outlook Application'
    {
        CLSID = s '%CLSID%'
    }
    Desk.Driver = s 'Desk Driver'
    {
        CLSID = s '%DRIVER%'
    }
    NoRemove CLSID
    {
        ForceRemove %CLSID% = s 'Outlook Application'
        {
            ProgID = s 'Outlook.Application'
            LocalServer32 = s '"%MODULE%"'
        }
        ForceRemove %DRIVER% = s 'Desk Driver'
        {
            ProgID = s 'Desk.Driver'
            LocalServer32 = s '"%MODULE%"'
        }
    }
}
)";

LONG RegisterServer(const std::string& program, bool add) {
    com::Replacements replacements{{"MODULE", program},
                                   {"CLSID", win::GuidToString(CLSID_OutlookApplication)},
                                   {"DRIVER", win::GuidToString(CLSID_DeskDriver)}};
    // Any failing HRESULT of the script comes back as ERROR_ACCESS_DENIED, so callers see a
    // registry code like the other steps give.
    return com::FAILED(com::RunRegistrationScript(kServerScript, replacements, add))
               ? ERROR_ACCESS_DENIED
               : ERROR_SUCCESS;
}

}  // namespace

std::string VersionText(int major) { return major == 12 ? "12.0.0.6423" : "11.0.0.8312"; }

LONG RegisterDesk(const std::string& program, int major) {
    LONG rc = WriteString(AppPathsKey(), "", program);
    if (rc == ERROR_SUCCESS) rc = WriteString(kOutlookKey, kVersionValue, VersionText(major));
    if (rc == ERROR_SUCCESS) rc = RegisterServer(program, true);
    return rc;
}

LONG UnregisterDesk() {
    RegisterServer("", false);
    LONG rc = RegDeleteTree(HKEY_LOCAL_MACHINE, AppPathsKey());
    RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kOutlookKey, KEY_SET_VALUE) == ERROR_SUCCESS)
        RegDeleteValue(key.get(), kVersionValue);
    // A missing App Paths key counts as already removed, and only that deletion's code is
    // returned.
    return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
}

int RegisteredMajorVersion() {
    std::string text;
    if (!ReadVersion(&text)) return 11;
    // atoi stops at the first dot, so "12.0.0.6423" gives 12. Text without a leading number gives
    // 0, which falls back to 11.
    int major = std::atoi(text.c_str());
    return major > 0 ? major : 11;
}

bool RebuildsMenuBarOnFolderSwitch(int major) {
    // Major 12 and above never rebuild, whatever the option says. A missing value, or one of the
    // wrong type or size, also means no rebuild.
    if (major >= 12) return false;
    RegKey key;
    DWORD type = 0;
    std::vector<BYTE> data;
    if (key.Open(HKEY_CURRENT_USER, kOptionsKey) != ERROR_SUCCESS ||
        key.QueryValue(kRebuildMenuBarValue, &type, &data) != ERROR_SUCCESS || type != REG_DWORD ||
        data.size() != sizeof(DWORD))
        return false;
    DWORD value = 0;
    std::memcpy(&value, data.data(), sizeof value);
    return value != 0;
}

LONG EnsureVersionValue() {
    std::string text;
    // A version value that reads is kept as it is; only when none reads is 11's text written.
    return ReadVersion(&text) ? ERROR_SUCCESS : WriteString(kOutlookKey, kVersionValue, VersionText(11));
}

}  // namespace desk
