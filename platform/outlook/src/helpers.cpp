// Property access, identifiers as text, folder paths, dates and value conversion for the
// RDO classes.
#include <cmath>

#include "com/errorinfo.h"
#include "mapi/entryid.h"
#include "mapi/memory.h"
#include "mapi/store_file.h"
#include "mapi/util.h"
#include "rdo_objects.h"
#include "win/guid.h"
#include "win/time.h"

namespace rdo {

using namespace mapi;

// A single module object is created on the first call and shared by every later caller; RDOMail
// passes it to its ModuleCounted base.
com::ServerModule& Module() {
    static com::ServerModule module;
    return module;
}

// The item's methods pass their failing HRESULT and a message here. The interface id reported is
// always the session's, whichever object failed.
HRESULT Fail(HRESULT hr, std::u16string_view what) {
    return com::ReportError(u"Redemption", what, IRDOSession::kIid, hr);
}

// Opens an entry with modify access, or the best access MAPI allows. If the entry opens as a
// different kind of object than `expectedType`, the result becomes MAPI_E_NOT_FOUND, so callers
// can rely on the kind on success. An example is a message id passed where a folder is wanted.
HRESULT OpenById(const SessionPtr& session, const Binary& entryId, ULONG expectedType,
                 ComPtr<IUnknown>* object) {
    // Without a logged-on MAPI session there is nothing to open the id from.
    if (!session->mapi) return MAPI_E_NOT_INITIALIZED;
    ULONG type = 0;
    HRESULT hr =
        session->mapi->OpenEntry(static_cast<ULONG>(entryId.size()),
                                 reinterpret_cast<ENTRYID*>(const_cast<BYTE*>(entryId.data())),
                                 nullptr, MAPI_MODIFY | MAPI_BEST_ACCESS, &type, object->Put());
    if (SUCCEEDED(hr) && type != expectedType) hr = MAPI_E_NOT_FOUND;
    return hr;
}

HRESULT OpenFolderById(const SessionPtr& session, const Binary& id, ComPtr<IMAPIFolder>* folder) {
    ComPtr<IUnknown> object;
    HRESULT hr = OpenById(session, id, MAPI_FOLDER, &object);
    if (SUCCEEDED(hr)) *folder = com::QueryTo<IMAPIFolder>(object.Get());
    return hr;
}

HRESULT FolderOfProperty(const SessionPtr& session, IMAPIProp* object, ULONG tag,
                         IRDOFolder** folder) {
    // *folder is cleared before any work, so it stays null on every failure path below.
    if (folder == nullptr) return E_POINTER;
    *folder = nullptr;
    Property id;
    ComPtr<IMAPIFolder> opened;
    HRESULT hr = GetProperty(object, tag, &id);
    // The property named by `tag` must hold binary entry-id bytes, because std::get<Binary> is
    // applied to it.
    if (SUCCEEDED(hr)) hr = OpenFolderById(session, std::get<Binary>(id.value), &opened);
    return FAILED(hr) ? hr : NewFolder(session, opened, folder);
}

// Detach hands ownership of the new BSTR to the caller.
BSTR HexOf(const Binary& bytes) {
    return com::Bstr(HexFromBin(bytes.data(), bytes.size())).Detach();
}

// The BSTR is narrowed to UTF-8 first because BinFromHex works on narrow text.
std::optional<Binary> BytesOfHex(BSTR text) {
    return BinFromHex(com::Utf16ToUtf8(com::BstrView(text)));
}

// A missing or unreadable property still returns S_OK, with an empty string. So getters such as
// get_EntryID never fail on an absent id.
HRESULT HexProperty(IMAPIProp* object, ULONG tag, BSTR* text) {
    if (text == nullptr) return E_POINTER;
    Property value;
    HRESULT hr = GetProperty(object, tag, &value);
    *text = HexOf(SUCCEEDED(hr) ? std::get<Binary>(value.value) : Binary());
    return S_OK;
}

// A successful open that yields no IMsgStore is reported as MAPI_E_NOT_FOUND, so on success *store
// is always set.
HRESULT OpenStoreOf(const SessionPtr& session, IMAPIProp* object, ComPtr<IMsgStore>* store) {
    Property id;
    HRESULT hr = GetProperty(object, PR_STORE_ENTRYID, &id);
    ComPtr<IUnknown> opened;
    if (SUCCEEDED(hr)) hr = OpenById(session, std::get<Binary>(id.value), MAPI_STORE, &opened);
    if (SUCCEEDED(hr)) *store = com::QueryTo<IMsgStore>(opened.Get());
    return SUCCEEDED(hr) && !*store ? MAPI_E_NOT_FOUND : hr;
}

// Maps an Outlook folder kind to the store property that holds that folder's entry id. Unknown
// kinds return E_INVALIDARG before anything is opened.
HRESULT OpenDefaultFolder(const SessionPtr& session, IMsgStore* store, LONG kind,
                          ComPtr<IMAPIFolder>* folder) {
    ULONG tag = 0;
    switch (kind) {
        case olFolderDeletedItems:
            tag = PR_IPM_WASTEBASKET_ENTRYID;
            break;
        case olFolderOutbox:
            tag = PR_IPM_OUTBOX_ENTRYID;
            break;
        case olFolderSentMail:
            tag = PR_IPM_SENTMAIL_ENTRYID;
            break;
        case olFolderCalendar:
            tag = PR_IPM_APPOINTMENT_ENTRYID;
            break;
        case olFolderContacts:
            tag = PR_IPM_CONTACT_ENTRYID;
            break;
        case olFolderJournal:
            tag = PR_IPM_JOURNAL_ENTRYID;
            break;
        case olFolderNotes:
            tag = PR_IPM_NOTE_ENTRYID;
            break;
        case olFolderTasks:
            tag = PR_IPM_TASK_ENTRYID;
            break;
        case olFolderDrafts:
            tag = PR_IPM_DRAFTS_ENTRYID;
            break;
        // The inbox has no such property, so `tag` stays 0. The store's receive folder for the
        // default message class (a null class) is used instead.
        case olFolderInbox:
            break;
        default:
            return E_INVALIDARG;
    }
    Binary id;
    if (tag == 0) {
        ULONG size = 0;
        ENTRYID* inbox = nullptr;
        HRESULT hr = store->GetReceiveFolder(nullptr, 0, &size, &inbox, nullptr);
        if (FAILED(hr)) return hr;
        // MapiPtr takes ownership of the buffer GetReceiveFolder allocated, so it is freed on
        // leaving the block, after its bytes are copied into `id`.
        MapiPtr<ENTRYID> owned(inbox);
        const auto* bytes = reinterpret_cast<const BYTE*>(inbox);
        id.assign(bytes, bytes + size);
    } else {
        Property value;
        HRESULT hr = GetProperty(store, tag, &value);
        if (FAILED(hr)) return hr;
        id = std::get<Binary>(value.value);
    }
    ComPtr<IUnknown> opened;
    HRESULT hr = OpenById(session, id, MAPI_FOLDER, &opened);
    if (SUCCEEDED(hr)) *folder = com::QueryTo<IMAPIFolder>(opened.Get());
    return hr;
}

// Uses ASCII-only case folding: "inbox" equals "INBOX", but letters outside a–z must match
// exactly. Views of different lengths never match.
bool SameName(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    auto fold = [](char16_t c) {
        return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
    };
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

// Turns UTC FILETIME ticks (100 ns units since 1601) into a local automation DATE. If any
// conversion step fails, the result stays 0.
DATE LocalDateOfTicks(std::int64_t ticks) {
    win::FILETIME utc = win::UInt64ToFileTime(static_cast<std::uint64_t>(ticks));
    win::FILETIME local{};
    win::SYSTEMTIME st{};
    DATE date = 0;
    if (win::FileTimeToLocalFileTime(&utc, &local) && win::FileTimeToSystemTime(&local, &st))
        win::SystemTimeToVariantTime(&st, &date);
    return date;
}

// The inverse conversion: a local DATE becomes UTC ticks. It returns 0 if any of the three steps
// fails.
std::int64_t TicksOfLocalDate(DATE date) {
    win::SYSTEMTIME st{};
    win::FILETIME local{}, utc{};
    if (!win::VariantTimeToSystemTime(date, &st) || !win::SystemTimeToFileTime(&st, &local) ||
        !win::LocalFileTimeToFileTime(&local, &utc))
        return 0;
    return static_cast<std::int64_t>(win::FileTimeToUInt64(utc));
}

}  // namespace rdo
