/*
 * Implements MAPI logon and the session object that logon returns. MAPILogonEx resolves a profile
 * name, creates a Session and calls Logon, which opens each store file the profile lists and keeps
 * the opened files. Later calls find a store by decoding an entry identifier and matching its
 * provider GUID against that list while holding the session's mutex. Opening a store or an entry
 * hands the shared StoreFile to MakeMsgStore, and the store table is built from the same list.
 * Address books, forms, notifications, status and identity calls answer MAPI_E_NO_SUPPORT.
 */
#include "mapi/session.h"

#include <mutex>

#include "com/bstr.h"
#include "objects.h"

namespace mapi {

namespace {

// A logged-on profile: its stores, opened at logon. Stores are shared by every object
// opened through the session; `mutex_` guards the list.
class Session final : public ComObject<Session, IMAPISession> {
  public:
    // MAPILogonEx calls this before it hands out the session, so stores_ is filled before any
    // other method runs. A profile whose store list cannot be read fails with MAPI_E_LOGON_FAILED,
    // whatever the cause.
    HRESULT Logon(const std::string& profile) {
        std::vector<StoreRef> refs;
        HRESULT hr = ProfileStores(profile, &refs);
        if (FAILED(hr)) return MAPI_E_LOGON_FAILED;
        for (const StoreRef& ref : refs) {
            std::shared_ptr<StoreFile> file;
            // A store whose file fails to open is left out without an error, so logon succeeds
            // even if no store opens.
            if (SUCCEEDED(StoreFile::Open(ref.path, &file))) stores_.push_back({ref, file});
        }
        profile_ = profile;
        return S_OK;
    }

    HRESULT GetLastError(HRESULT, ULONG, MAPIERROR** error) override {
        // No extended error information is kept: the out pointer is cleared and the call succeeds.
        if (error) *error = nullptr;
        return S_OK;
    }
    HRESULT GetMsgStoresTable(ULONG, IMAPITable** table) override {
        std::vector<TableView::Row> rows;
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < stores_.size(); ++i) {
            const auto& [ref, file] = stores_[i];
            Binary provider(reinterpret_cast<const BYTE*>(&file->provider()),
                            reinterpret_cast<const BYTE*>(&file->provider()) + sizeof(GUID));
            // Row ids are 1-based positions in the list, and the first store is flagged as the
            // default one. The provider GUID's 16 bytes serve as the provider, the record key and
            // the instance key.
            rows.push_back(
                {i + 1,
                 {{PR_ENTRYID, file->EntryIdOf(ObjectKind::kStore, 0)},
                  {PR_DISPLAY_NAME_W, Utf8ToUtf16(ref.displayName)},
                  {PR_MDB_PROVIDER, provider},
                  {PR_RECORD_KEY, provider},
                  {PR_INSTANCE_KEY, provider},
                  {PR_RESOURCE_FLAGS, std::int32_t{i == 0 ? 1 : 0}},  // STATUS_DEFAULT_STORE
                  {PR_STORE_KIND, std::int32_t{ref.kind}}}});
        }
        // The view's columns are five of the seven properties that each row carries.
        TableView view(
            {PR_ENTRYID, PR_DISPLAY_NAME_W, PR_MDB_PROVIDER, PR_RESOURCE_FLAGS, PR_STORE_KIND});
        view.SetRows(std::move(rows));
        return MakeTable(std::move(view), table);
    }
    HRESULT OpenMsgStore(ULONG_PTR, ULONG cb, ENTRYID* entryId, LPCIID, ULONG flags,
                         IMsgStore** store) override {
        if (store == nullptr) return MAPI_E_INVALID_PARAMETER;
        std::shared_ptr<StoreFile> file;
        HRESULT hr = StoreOf(cb, entryId, &file);
        // Write access is granted when MDB_WRITE is set, and also when no flags are passed at all.
        return FAILED(hr) ? hr : MakeMsgStore(file, (flags & MDB_WRITE) != 0 || flags == 0, store);
    }
    HRESULT OpenAddressBook(ULONG_PTR, LPCIID, ULONG, IUnknown**) override {
        return MAPI_E_NO_SUPPORT;
    }
    HRESULT OpenProfileSection(const GUID*, LPCIID, ULONG, IUnknown**) override {
        return MAPI_E_NO_SUPPORT;
    }
    HRESULT GetStatusTable(ULONG, IMAPITable**) override { return MAPI_E_NO_SUPPORT; }
    HRESULT OpenEntry(ULONG cb, ENTRYID* entryId, LPCIID, ULONG flags, ULONG* type,
                      IUnknown** object) override {
        std::shared_ptr<StoreFile> file;
        HRESULT hr = StoreOf(cb, entryId, &file);
        if (FAILED(hr)) return hr;
        ComPtr<IMsgStore> store;
        // The store is opened writable, and the whole entry identifier is passed on to that
        // store's OpenEntry.
        hr = MakeMsgStore(file, true, store.Put());
        return FAILED(hr) ? hr : store->OpenEntry(cb, entryId, nullptr, flags, type, object);
    }
    HRESULT CompareEntryIDs(ULONG cb1, ENTRYID* id1, ULONG cb2, ENTRYID* id2, ULONG,
                            ULONG* result) override {
        return CompareEntryIds(cb1, id1, cb2, id2, result);
    }
    HRESULT Advise(ULONG, ENTRYID*, ULONG, IMAPIAdviseSink*, ULONG*) override {
        return MAPI_E_NO_SUPPORT;
    }
    HRESULT Unadvise(ULONG) override { return MAPI_E_NO_SUPPORT; }
    HRESULT MessageOptions(ULONG_PTR, ULONG, LPWSTR, IMessage*) override {
        return MAPI_E_NO_SUPPORT;
    }
    HRESULT QueryDefaultMessageOpt(LPWSTR, ULONG, ULONG*, SPropValue**) override {
        return MAPI_E_NO_SUPPORT;
    }
    HRESULT EnumAdrTypes(ULONG, ULONG*, LPWSTR**) override { return MAPI_E_NO_SUPPORT; }
    HRESULT QueryIdentity(ULONG*, ENTRYID**) override { return MAPI_E_NO_SUPPORT; }
    // Logoff does nothing; the stores stay in stores_ until the session object is destroyed.
    HRESULT Logoff(ULONG_PTR, ULONG, ULONG) override { return S_OK; }
    HRESULT SetDefaultStore(ULONG, ULONG, ENTRYID*) override { return MAPI_E_NO_SUPPORT; }
    HRESULT AdminServices(ULONG, IUnknown**) override { return MAPI_E_NO_SUPPORT; }
    HRESULT ShowForm(ULONG_PTR, IMsgStore*, IMAPIFolder*, LPCIID, ULONG, IMessage*, ULONG, ULONG,
                     ULONG, ULONG, LPWSTR) override {
        return MAPI_E_NO_SUPPORT;
    }
    HRESULT PrepareForm(LPCIID, IMessage*, ULONG*) override { return MAPI_E_NO_SUPPORT; }

  private:
    // The store an entry identifier belongs to.
    HRESULT StoreOf(ULONG cb, ENTRYID* entryId, std::shared_ptr<StoreFile>* file) {
        EntryId id;
        // An identifier that does not decode fails with Decode's error. A decoded one whose
        // provider matches no store opened at logon gives MAPI_E_NOT_FOUND.
        HRESULT hr = EntryId::Decode(reinterpret_cast<const BYTE*>(entryId), cb, &id);
        if (FAILED(hr)) return hr;
        std::lock_guard lock(mutex_);
        for (const auto& entry : stores_) {
            if (entry.second->provider() == id.provider) {
                *file = entry.second;
                return S_OK;
            }
        }
        return MAPI_E_NOT_FOUND;
    }

    std::string profile_;
    std::mutex mutex_;
    // Each profile store reference is paired with its opened file. The same shared StoreFile is
    // handed to every store object opened for it.
    std::vector<std::pair<StoreRef, std::shared_ptr<StoreFile>>> stores_;
};

}  // namespace

HRESULT MAPILogonEx(ULONG_PTR, const char16_t* profileName, const char16_t*, ULONG flags,
                    IMAPISession** session) {
    // The out pointer is cleared first so every later failure returns a null session.
    if (session == nullptr) return MAPI_E_INVALID_PARAMETER;
    *session = nullptr;
    if (!MapiInitializedOnThisThread()) return MAPI_E_NOT_INITIALIZED;
    std::string profile;
    // A non-empty profile name wins. A null or empty one needs MAPI_USE_DEFAULT and a default
    // profile that can be found; otherwise logon fails.
    if (profileName != nullptr && *profileName != 0) {
        profile = Utf16ToUtf8(profileName);
    } else if ((flags & MAPI_USE_DEFAULT) == 0 || FAILED(GetDefaultProfile(&profile))) {
        return MAPI_E_LOGON_FAILED;
    }
    // If logon fails, the new session is released and none is returned. On success, Detach passes
    // its reference to the caller, who must release it.
    auto created = MakeObject<Session>();
    HRESULT hr = created->Logon(profile);
    if (FAILED(hr)) return hr;
    *session = created.Detach();
    return S_OK;
}

HRESULT CreateStore(const std::string& path, const std::u16string& displayName, LONG kind) {
    std::shared_ptr<StoreFile> file;
    // The opened store is released on return, leaving only the new file and the result; a path
    // that already exists fails with MAPI_E_COLLISION.
    return StoreFile::Create(path, displayName, kind, &file);
}

}  // namespace mapi
