#include "store_model.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "com/bstr.h"
#include "mapi/entryid.h"
#include "mapi/named_props.h"
#include "mapi/session.h"
#include "win/time.h"

namespace storetool {

namespace {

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

HRESULT OpenProfileStores(const std::string& profile, std::vector<OpenStore>* stores) {
    std::string name = profile;
    HRESULT hr = name.empty() ? GetDefaultProfile(&name) : S_OK;
    if (FAILED(hr)) return hr;
    std::vector<StoreRef> refs;
    hr = ProfileStores(name, &refs);
    for (const StoreRef& ref : refs) {
        if (FAILED(hr)) break;
        OpenStore store{ref, nullptr};
        hr = StoreFile::Open(ref.path, &store.file);
        stores->push_back(std::move(store));
    }
    return hr;
}

HRESULT FindFolderByPath(const std::vector<OpenStore>& stores, const std::string& path,
                         const OpenStore** store, StoreFile::Key* folder) {
    std::vector<std::string> parts = SplitPath(path);
    if (parts.empty()) return MAPI_E_INVALID_PARAMETER;
    for (const OpenStore& candidate : stores) {
        if (candidate.ref.displayName != parts[0]) continue;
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

HRESULT FindMessage(const std::vector<OpenStore>& stores, const std::string& hexEntryId,
                    const OpenStore** store, StoreFile::Key* message) {
    auto bytes = BinFromHex(hexEntryId);
    if (!bytes) return MAPI_E_INVALID_ENTRYID;
    EntryId id;
    HRESULT hr = EntryId::Decode(bytes->data(), static_cast<ULONG>(bytes->size()), &id);
    if (FAILED(hr)) return hr;
    if (id.kind != ObjectKind::kMessage) return MAPI_E_INVALID_ENTRYID;
    for (const OpenStore& candidate : stores) {
        if (candidate.file->provider() == id.provider) {
            *store = &candidate;
            *message = id.key;
            return S_OK;
        }
    }
    return MAPI_E_NOT_FOUND;
}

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
    };
    for (const Wanted& w : wanted) {  // types from the shared table
        ULONG id = 0;
        HRESULT hr = store.IdFromName({w.set, MNID_ID, w.id, u""}, true, &id);
        if (FAILED(hr)) return hr;
        *w.tag = PROP_TAG(FindNamedProperty(w.set, w.id)->type, id);
    }
    return S_OK;
}

bool ParseLocalTime(const std::string& text, std::int64_t* ticks) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char separator = ' ';
    int fields = std::sscanf(text.c_str(), "%d-%d-%d%c%d:%d:%d", &year, &month, &day, &separator,
                             &hour, &minute, &second);
    if (fields != 3 && fields < 6) return false;
    if (fields > 3 && separator != ' ' && separator != 'T') return false;
    win::SYSTEMTIME st;
    st.wYear = static_cast<WORD>(year);
    st.wMonth = static_cast<WORD>(month);
    st.wDay = static_cast<WORD>(day);
    st.wHour = static_cast<WORD>(hour);
    st.wMinute = static_cast<WORD>(minute);
    st.wSecond = static_cast<WORD>(second);
    win::FILETIME local, utc;
    if (!win::SystemTimeToFileTime(&st, &local) || !win::LocalFileTimeToFileTime(&local, &utc))
        return false;
    *ticks = static_cast<std::int64_t>(win::FileTimeToUInt64(utc));
    return true;
}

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

bool ParseAssignment(const std::string& text, Property* property) {
    size_t equals = text.find('=');
    if (equals == std::string::npos) return false;
    const std::string tagText = text.substr(0, equals);  // `end` points into it
    char* end = nullptr;
    unsigned long tag = std::strtoul(tagText.c_str(), &end, 16);
    if (tagText.empty() || *end != '\0' || tag > 0xFFFFFFFFul) return false;
    std::string value = text.substr(equals + 1);
    property->tag = static_cast<ULONG>(tag);
    switch (PROP_TYPE(property->tag)) {
        case PT_UNICODE:
            property->value = Utf8ToUtf16(value);
            return true;
        case PT_STRING8:
            property->value = value;
            return true;
        case PT_LONG:
            property->value = static_cast<std::int32_t>(std::strtol(value.c_str(), nullptr, 0));
            return true;
        case PT_I2:
            property->value = static_cast<std::int16_t>(std::strtol(value.c_str(), nullptr, 0));
            return true;
        case PT_BOOLEAN:
            property->value = value == "1" || value == "true";
            return true;
        case PT_SYSTIME: {
            std::int64_t ticks = 0;
            if (!ParseLocalTime(value, &ticks)) return false;
            property->value = ticks;
            return true;
        }
        case PT_BINARY: {
            auto bytes = BinFromHex(value);
            if (!bytes) return false;
            property->value = *bytes;
            return true;
        }
        default:
            return false;
    }
}

int Fail(const std::string& what, HRESULT hr) {
    const char* meaning = hr == MAPI_E_NOT_FOUND         ? "not found"
                          : hr == MAPI_E_COLLISION       ? "already exists"
                          : hr == MAPI_E_INVALID_ENTRYID ? "not an item identifier"
                          : hr == MAPI_E_CORRUPT_STORE   ? "not a store file"
                          : hr == MAPI_E_BUSY            ? "the store is busy"
                                                         : "failed";
    std::fprintf(stderr, "store: %s: %s (0x%08X)\n", what.c_str(), meaning,
                 static_cast<unsigned>(hr));
    return 1;
}

HRESULT LogOn(const std::string& profile, com::ComPtr<IMAPISession>* session) {
    std::u16string name = Utf8ToUtf16(profile);
    return MAPILogonEx(0, profile.empty() ? nullptr : name.c_str(), nullptr,
                       MAPI_EXTENDED | (profile.empty() ? MAPI_USE_DEFAULT : 0), session->Put());
}

HRESULT OpenByEntryId(IMAPISession* session, std::vector<BYTE> id, IUnknown** object) {
    ULONG type = 0;
    return session->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<ENTRYID*>(id.data()),
                              nullptr, MAPI_MODIFY, &type, object);
}

}  // namespace storetool
