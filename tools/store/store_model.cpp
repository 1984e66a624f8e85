/*
 * Shared helpers for the store commands. They pick the profile (empty means the default) and open
 * each store it lists, keeping the stores that fail apart so a command can report them and go on
 * with the rest. Folders are found by a backslash path that begins with a store's display name,
 * and items by a hex entry identifier; both hand back a pointer into the caller's store vector,
 * which must stay alive and unchanged while the pointer is used. The rest resolve appointment
 * property tags, read and write local times, turn property values into text and back, and put MAPI
 * and storage errors into words on stderr.
 */
#include "store_model.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "com/bstr.h"
#include "mapi/entryid.h"
#include "mapi/named_props.h"
#include "mapi/session.h"
#include "store_args.h"
#include "win/time.h"

namespace storetool {

namespace {

// Splits only at backslashes and drops empty parts, so leading, doubled and trailing backslashes
// vanish: "\\\\Mailbox - Ann\\Calendar" gives {"Mailbox - Ann", "Calendar"}. A forward slash stays
// inside a name.
std::vector<std::string> SplitPath(const std::string& path) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : path) {
        if (c == '\\') {
            if (!current.empty()) parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) parts.push_back(current);
    return parts;
}

}  // namespace

// An empty `profile` means the default one, whose name GetDefaultProfile writes into `name`; any
// other name is passed through without checking that the profile exists.
HRESULT ProfileToUse(const std::string& profile, std::string* name) {
    *name = profile;
    return profile.empty() ? GetDefaultProfile(name) : S_OK;
}

// Appends to both vectors without clearing them. Only a failure to find the profile or its list is
// returned; a store file that cannot be opened goes into `failures` with its HRESULT, so the
// result is S_OK even when every store failed.
HRESULT OpenProfileStores(const std::string& profile, std::vector<OpenStore>* stores,
                          std::vector<StoreFailure>* failures) {
    std::string name;
    HRESULT hr = ProfileToUse(profile, &name);
    std::vector<StoreRef> refs;
    if (SUCCEEDED(hr)) hr = ProfileStores(name, &refs);
    if (FAILED(hr)) return hr;
    for (const StoreRef& ref : refs) {
        // The file pointer starts null and is filled by Open; only stores whose Open succeeded
        // reach `stores`.
        OpenStore store{ref, nullptr};
        hr = StoreFile::Open(ref.path, &store.file);
        if (SUCCEEDED(hr))
            stores->push_back(std::move(store));
        else
            failures->push_back({ref, hr});
    }
    return S_OK;
}

// The first part is matched case-insensitively against store display names, and the walk starts at
// the store's IPM subtree, so a path naming only the store gives that subtree. The first store
// whose name matches is used: a missing subfolder returns that error at once, and a later store
// with the same name is not tried.
HRESULT FindFolderByPath(const std::vector<OpenStore>& stores, const std::string& path,
                         const OpenStore** store, StoreFile::Key* folder) {
    std::vector<std::string> parts = SplitPath(path);
    // An empty path, or one made only of backslashes, has no store name.
    if (parts.empty()) return MAPI_E_INVALID_PARAMETER;
    for (const OpenStore& candidate : stores) {
        if (!SameNameNoCase(candidate.ref.displayName, parts[0])) continue;
        StoreFile::Key at = candidate.file->DefaultFolderKey(DefaultFolder::kIpmSubtree);
        for (size_t i = 1; i < parts.size(); ++i) {
            HRESULT hr = candidate.file->FindFolder(at, Utf8ToUtf16(parts[i]), &at);
            if (FAILED(hr)) return hr;
        }
        *store = &candidate;
        *folder = at;
        return S_OK;
    }
    return MAPI_E_NOT_FOUND;
}

// The hex text is decoded into an entry identifier, which must name a message. The store chosen is
// the first whose provider matches and in which MessageFolder finds the key, so the item must
// still exist there.
HRESULT FindMessage(const std::vector<OpenStore>& stores, const std::string& hexEntryId,
                    const OpenStore** store, StoreFile::Key* message) {
    auto bytes = BinFromHex(hexEntryId);
    if (!bytes) return MAPI_E_INVALID_ENTRYID;
    EntryId id;
    HRESULT hr = EntryId::Decode(bytes->data(), static_cast<ULONG>(bytes->size()), &id);
    if (FAILED(hr)) return hr;
    if (id.kind != ObjectKind::kMessage) return MAPI_E_INVALID_ENTRYID;
    for (const OpenStore& candidate : stores) {
        StoreFile::Key folder = 0;
        if (candidate.file->provider() == id.provider &&
            SUCCEEDED(candidate.file->MessageFolder(id.key, &folder))) {
            *store = &candidate;
            *message = id.key;
            return S_OK;
        }
    }
    return MAPI_E_NOT_FOUND;
}

// Maps each named appointment property to the store's id, with create set to true, so names
// missing from the store are added to it. The type half of each tag comes from the shared
// named-property table. On a failure the tags filled before it stay set.
HRESULT AppointmentTagsOf(StoreFile& store, AppointmentTags* tags) {
    struct Wanted {
        GUID set;
        LONG id;
        ULONG* tag;
    };
    const Wanted wanted[] = {
        {PSETID_Appointment, PidLidAppointmentStartWhole, &tags->start},
        {PSETID_Appointment, PidLidAppointmentEndWhole, &tags->end},
        {PSETID_Appointment, PidLidBusyStatus, &tags->busyStatus},
        {PSETID_Appointment, PidLidLocation, &tags->location},
        {PSETID_Appointment, PidLidAppointmentSubType, &tags->allDay},
        {PSETID_Appointment, PidLidAppointmentColor, &tags->label},
        {PSETID_Common, PidLidReminderSet, &tags->reminderSet},
        {PSETID_Appointment, PidLidAppointmentRecur, &tags->recurrence},
        {PSETID_Appointment, PidLidRecurring, &tags->recurring},
        {PSETID_Appointment, PidLidRecurrenceType, &tags->recurrenceType},
        {PSETID_Appointment, PidLidRecurrencePattern, &tags->recurrencePattern},
        {PSETID_Appointment, PidLidClipStart, &tags->clipStart},
        {PSETID_Appointment, PidLidClipEnd, &tags->clipEnd},
    };
    for (const Wanted& w : wanted) {  // types from the shared table
        ULONG id = 0;
        HRESULT hr = store.IdFromName({w.set, MNID_ID, w.id, u""}, true, &id);
        if (FAILED(hr)) return hr;
        *w.tag = PROP_TAG(FindNamedProperty(w.set, w.id)->type, id);
    }
    return S_OK;
}

// Takes "YYYY-MM-DD", or that followed by a space or "T" and "HH:MM" or "HH:MM:SS"; the time left
// out is midnight. Each %n records how far a complete form reached, and `used` must cover the
// whole text: "2026-12-14 09:00" gives 6 fields and used 16, while "2026-12-14 09" gives 4 fields
// and is refused. `why` may be null.
bool ParseLocalTime(const std::string& text, std::int64_t* ticks, std::string* why) {
    auto refuse = [why](const char* reason) {
        if (why) *why = reason;
        return false;
    };
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
    char separator = ' ';
    int fields = std::sscanf(text.c_str(), "%4d-%2d-%2d%n%c%2d:%2d%n:%2d%n", &year, &month, &day,
                             &used, &separator, &hour, &minute, &used, &second, &used);
    bool complete = fields == 3 || fields == 6 || fields == 7;
    if (!complete || (fields > 3 && separator != ' ' && separator != 'T') ||
        static_cast<size_t>(used) != text.size())
        return refuse("not a local date and time like 2026-12-14 09:00");
    win::SYSTEMTIME st;
    st.wYear = static_cast<WORD>(year);
    st.wMonth = static_cast<WORD>(month);
    st.wDay = static_cast<WORD>(day);
    st.wHour = static_cast<WORD>(hour);
    st.wMinute = static_cast<WORD>(minute);
    st.wSecond = static_cast<WORD>(second);
    win::FILETIME local, utc, back;
    if (!win::SystemTimeToFileTime(&st, &local) || !win::LocalFileTimeToFileTime(&local, &utc))
        return refuse("no such date or time of day");
    // A time the clocks skip comes back as another local time.
    if (!win::FileTimeToLocalFileTime(&utc, &back) ||
        win::FileTimeToUInt64(back) != win::FileTimeToUInt64(local))
        return refuse("that local time does not exist: the clocks are put forward then");
    *ticks = static_cast<std::int64_t>(win::FileTimeToUInt64(utc));
    return true;
}

// Produces "YYYY-MM-DD HH:MM:SS" in local time, the form ParseLocalTime also reads; a time that
// cannot be converted prints as "?".
std::string FormatLocalTime(std::int64_t ticks) {
    win::FILETIME utc = win::UInt64ToFileTime(static_cast<std::uint64_t>(ticks)), local;
    win::SYSTEMTIME st;
    if (!win::FileTimeToLocalFileTime(&utc, &local) || !win::FileTimeToSystemTime(&local, &st))
        return "?";
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay,
                  st.wHour, st.wMinute, st.wSecond);
    return text;
}

// One line of text for each type: times are shown in local time, binary as hex and multi-valued
// strings joined with "; ". Any other type shows only the size of its encoding.
std::string ValueText(const Property& p) {
    char number[64];
    switch (PROP_TYPE(p.tag)) {
        case PT_NULL:
            return "";
        case PT_I2:
            return std::to_string(std::get<std::int16_t>(p.value));
        case PT_LONG:
            return std::to_string(std::get<std::int32_t>(p.value));
        case PT_ERROR:
            std::snprintf(number, sizeof number, "error 0x%08X",
                          static_cast<unsigned>(std::get<std::int32_t>(p.value)));
            return number;
        case PT_BOOLEAN:
            return std::get<bool>(p.value) ? "true" : "false";
        case PT_DOUBLE:
        case PT_APPTIME:
            return std::to_string(std::get<double>(p.value));
        case PT_I8:
        case PT_CURRENCY:
            return std::to_string(std::get<std::int64_t>(p.value));
        case PT_SYSTIME:
            return FormatLocalTime(std::get<std::int64_t>(p.value));
        case PT_STRING8:
            return std::get<std::string>(p.value);
        case PT_UNICODE:
            return Utf16ToUtf8(std::get<std::u16string>(p.value));
        case PT_CLSID:
            return win::GuidToString(std::get<GUID>(p.value));
        case PT_BINARY: {
            const Binary& bytes = std::get<Binary>(p.value);
            return HexFromBin(bytes.data(), bytes.size());
        }
        case PT_MV_UNICODE: {
            std::string text;
            for (const auto& item : std::get<std::vector<std::u16string>>(p.value))
                text += (text.empty() ? "" : "; ") + Utf16ToUtf8(item);
            return text;
        }
        default:
            return "(" + std::to_string(p.Encode().size()) + " bytes)";
    }
}

// The text before the first '=' is the tag, so the value may itself contain '='. The tag is hex
// with or without "0x": "37001F=Hello" becomes tag 0x0037001F, a PT_UNICODE value. A tag of 0
// falls below the minimum of 1 and is refused.
bool ParseAssignment(const std::string& text, Property* property, std::string* why) {
    auto refuse = [why](const std::string& reason) {
        *why = reason;
        return false;
    };
    size_t equals = text.find('=');
    if (equals == std::string::npos) return refuse("not TAG=VALUE");
    std::string tagText = text.substr(0, equals);
    if (tagText.rfind("0x", 0) != 0 && tagText.rfind("0X", 0) != 0) tagText = "0x" + tagText;
    long long tag = 0;
    if (!ParseWhole(tagText, 1, 0xFFFFFFFFll, &tag))
        return refuse("the tag is not a property tag in hex with its type, like 0x0037001F");
    // Properties the store keeps up to date itself are refused before the value is looked at.
    if (IsMaintainedProperty(static_cast<ULONG>(tag)))
        return refuse("the store keeps this property itself");
    std::string value = text.substr(equals + 1);
    // The tag is written before the value is checked, so on refusal `property` may already hold
    // the new tag.
    property->tag = static_cast<ULONG>(tag);
    long long number = 0;
    switch (PROP_TYPE(property->tag)) {
        case PT_UNICODE:
            property->value = Utf8ToUtf16(value);
            return true;
        case PT_STRING8:
            property->value = value;
            return true;
        case PT_LONG:
            if (!ParseWhole(value, INT32_MIN, INT32_MAX, &number))
                return refuse("a PT_LONG value is a whole number from -2147483648 to 2147483647");
            property->value = static_cast<std::int32_t>(number);
            return true;
        case PT_I2:
            if (!ParseWhole(value, INT16_MIN, INT16_MAX, &number))
                return refuse("a PT_I2 value is a whole number from -32768 to 32767");
            property->value = static_cast<std::int16_t>(number);
            return true;
        case PT_BOOLEAN:
            // Only these four exact spellings are accepted; "TRUE" or "yes" is refused.
            if (value != "1" && value != "0" && value != "true" && value != "false")
                return refuse("a PT_BOOLEAN value is true, false, 1 or 0");
            property->value = value == "1" || value == "true";
            return true;
        case PT_SYSTIME: {
            std::int64_t ticks = 0;
            std::string reason;
            if (!ParseLocalTime(value, &ticks, &reason))
                return refuse("a PT_SYSTIME value: " + reason);
            property->value = ticks;
            return true;
        }
        case PT_BINARY: {
            auto bytes = BinFromHex(value);
            if (!bytes) return refuse("a PT_BINARY value is bytes in hex, like 0A1B");
            property->value = *bytes;
            return true;
        }
        default:
            return refuse(
                "only PT_UNICODE, PT_STRING8, PT_LONG, PT_I2, PT_BOOLEAN, PT_SYSTIME "
                "and PT_BINARY properties can be set here");
    }
}

// A linear search through the known codes; any code not listed gets a general phrase. Fail adds
// the hex code, so no information is lost.
std::string Meaning(HRESULT hr) {
    struct Known {
        HRESULT hr;
        const char* words;
    };
    static constexpr Known kKnown[] = {
        {MAPI_E_NOT_FOUND, "not found"},
        {MAPI_E_COLLISION, "already exists"},
        {MAPI_E_INVALID_ENTRYID, "not an item identifier"},
        {MAPI_E_CORRUPT_STORE, "not a store file"},
        {MAPI_E_CORRUPT_DATA, "the data is damaged"},
        {MAPI_E_BUSY, "the store is busy; try again"},
        {MAPI_E_NO_ACCESS, "access denied (the file or its folder cannot be written)"},
        {MAPI_E_NOT_ENOUGH_DISK, "the disk is full"},
        {MAPI_E_DISK_ERROR, "the disk failed"},
        {MAPI_E_NOT_ENOUGH_MEMORY, "out of memory"},
        {MAPI_E_OBJECT_DELETED, "deleted meanwhile"},
        {MAPI_E_HAS_FOLDERS, "the folder has subfolders"},
        {MAPI_E_HAS_MESSAGES, "the folder has items"},
        {MAPI_E_FOLDER_CYCLE, "a folder cannot go into itself or a folder below it"},
        {MAPI_E_INVALID_PARAMETER, "not accepted"},
        {MAPI_E_TOO_BIG, "too big"},
        {MAPI_E_LOGON_FAILED, "the profile cannot be logged on to"},
        {STG_E_FILENOTFOUND, "no such file"},
        {STG_E_PATHNOTFOUND, "no such folder"},
        {STG_E_ACCESSDENIED, "access denied"},
        {STG_E_INVALIDHEADER, "not an Outlook item file (no compound file)"},
        {STG_E_DOCFILECORRUPT, "the file is damaged"},
        {STG_E_FILEALREADYEXISTS, "not an Outlook item file (no compound file)"},
        {STG_E_MEDIUMFULL, "the disk is full"},
        {STG_E_INVALIDNAME, "not a usable file name"},
        {STG_E_LOCKVIOLATION, "the file is in use"},
        {STG_E_SHAREVIOLATION, "the file is in use"},
    };
    for (const Known& known : kKnown)
        if (known.hr == hr) return known.words;
    return "the operation failed";
}

int Fail(const std::string& what, HRESULT hr) {
    std::fprintf(stderr, "store: %s: %s (0x%08X)\n", what.c_str(), Meaning(hr).c_str(),
                 static_cast<unsigned>(hr));
    return 1;
}

int FailProfile(const std::string& profile, HRESULT hr) {
    // With no profile named and no default one, the user is told how to create or choose a profile
    // instead of seeing a bare "not found".
    if (profile.empty() && hr == MAPI_E_NOT_FOUND) {
        std::fputs(
            "store: there is no default profile: make one with \"store demo\" or \"store "
            "profile create NAME\", choose one with \"store profile default NAME\", or name one "
            "with --profile\n",
            stderr);
        return 1;
    }
    return Fail(profile.empty() ? "the default profile" : "profile \"" + profile + "\"", hr);
}

void ReportStoreFailures(const std::vector<StoreFailure>& failures) {
    for (const StoreFailure& failure : failures) {
        // For a store, MAPI_E_NOT_FOUND means its file is missing, so it gets its own wording.
        std::string why =
            failure.hr == MAPI_E_NOT_FOUND ? "there is no such file" : Meaning(failure.hr);
        std::fprintf(stderr,
                     "store: store \"%s\" (%s) cannot be opened: %s (0x%08X); the profile's "
                     "other stores are used\n",
                     failure.ref.displayName.c_str(), failure.ref.path.c_str(), why.c_str(),
                     static_cast<unsigned>(failure.hr));
    }
}

// An empty profile becomes a null name plus MAPI_USE_DEFAULT. `name` is kept in a local so that
// its buffer lives through the call.
HRESULT LogOn(const std::string& profile, com::ComPtr<IMAPISession>* session) {
    std::u16string name = Utf8ToUtf16(profile);
    return MAPILogonEx(0, profile.empty() ? nullptr : name.c_str(), nullptr,
                       MAPI_EXTENDED | (profile.empty() ? MAPI_USE_DEFAULT : 0), session->Put());
}

// The identifier is taken by value because OpenEntry wants a non-const pointer. The object is
// opened with MAPI_MODIFY, so it can be changed.
HRESULT OpenByEntryId(IMAPISession* session, std::vector<BYTE> id, IUnknown** object) {
    ULONG type = 0;
    return session->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<ENTRYID*>(id.data()),
                              nullptr, MAPI_MODIFY, &type, object);
}

}  // namespace storetool
