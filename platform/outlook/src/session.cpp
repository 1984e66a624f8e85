// RDOSession: the logon to a profile and the ways in to its stores, folders and items.
#include "session.h"

#include "mapi/mapi.h"
#include "mapi/session.h"
#include "win/registry.h"

namespace rdo {

using namespace mapi;

// The shared state starts empty; every object the session hands out keeps a reference to it, so
// all of them see a logoff.
RDOSession::RDOSession(com::ServerModule& module)
    : ModuleCounted(module), state_(std::make_shared<SessionState>()) {}

// Logs off on release so the MAPIInitialize made by Logon is balanced even when the client never
// calls Logoff.
RDOSession::~RDOSession() {
    Logoff();
}

// Only profileName is read; a value that is not a string, such as an omitted argument, means the
// default profile. A second call while logged on returns S_OK without changing the profile.
HRESULT RDOSession::Logon(VARIANT profileName, VARIANT, VARIANT, VARIANT, VARIANT, VARIANT) {
    if (state_->mapi) return S_OK;  // already logged on
    std::u16string profile;
    if (profileName.vt == com::VT_BSTR)
        profile = std::u16string(com::BstrView(profileName.bstrVal));
    // Multithreaded notifications let MAPI call advise sinks on its own thread, and store.cpp
    // queues those calls back to the subscriber.
    MAPIINIT_0 init{MAPI_INIT_VERSION, MAPI_MULTITHREAD_NOTIFICATIONS};
    HRESULT hr = MAPIInitialize(&init);
    if (FAILED(hr)) return Fail(hr, u"MAPI could not be started");
    const ULONG flags = MAPI_EXTENDED | (profile.empty() ? MAPI_USE_DEFAULT : 0);
    hr = MAPILogonEx(0, profile.empty() ? nullptr : profile.c_str(), nullptr, flags,
                     state_->mapi.Put());
    if (FAILED(hr)) {
        // mapiStarted_ is still false here, so this call balances the MAPIInitialize above.
        MAPIUninitialize();
        return Fail(hr, u"Logon failed");
    }
    // For the default profile its name is looked up afterwards; if that lookup fails, ProfileName
    // stays empty while the logon still succeeds.
    if (profile.empty()) {
        std::string name;
        if (SUCCEEDED(GetDefaultProfile(&name))) profile = com::Utf8ToUtf16(name);
    }
    state_->profile = profile;
    mapiStarted_ = true;
    return S_OK;
}

HRESULT RDOSession::Logoff() {
    // The session is released before MAPI is uninitialised; a second Logoff is harmless because
    // mapiStarted_ gates MAPIUninitialize.
    state_->mapi.Reset();
    state_->profile.clear();
    if (mapiStarted_) MAPIUninitialize();
    mapiStarted_ = false;
    return S_OK;
}

HRESULT RDOSession::get_LoggedOn(VARIANT_BOOL* loggedOn) {
    if (loggedOn == nullptr) return E_POINTER;
    *loggedOn = state_->mapi ? com::VARIANT_TRUE : com::VARIANT_FALSE;
    return S_OK;
}

// The object of kind `type` that an entry identifier in hex names, wrapped by `make`.
template <class MapiInterface, class RdoInterface>
HRESULT OpenFromHex(const SessionPtr& state, BSTR entryId, ULONG type,
                    HRESULT (*make)(const SessionPtr&, ComPtr<MapiInterface>, RdoInterface**),
                    RdoInterface** out) {
    // Text that is not hex fails with MAPI_E_INVALID_ENTRYID before anything is opened.
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    auto id = BytesOfHex(entryId);
    if (!id) return Fail(MAPI_E_INVALID_ENTRYID, u"Not an entry identifier");
    ComPtr<IUnknown> object;
    HRESULT hr = OpenById(state, *id, type, &object);
    if (FAILED(hr))
        return Fail(hr, type == MAPI_FOLDER ? u"The folder could not be opened"
                                            : u"The item could not be opened");
    // The opened object is narrowed to the interface the factory wraps, for example IMessage for
    // NewItem.
    return make(state, com::QueryTo<MapiInterface>(object.Get()), out);
}

// storeId is not used; the entry identifier alone is opened through the session.
HRESULT RDOSession::GetMessageFromID(BSTR entryId, VARIANT, IRDOMail** item) {
    return OpenFromHex(state_, entryId, MAPI_MESSAGE, &NewItem, item);
}

HRESULT RDOSession::GetFolderFromID(BSTR entryId, VARIANT, IRDOFolder** folder) {
    return OpenFromHex(state_, entryId, MAPI_FOLDER, &NewFolder, folder);
}

// Goes through the default store, which is the first row of the profile's store table; errors from
// those calls already carry their error information.
HRESULT RDOSession::GetDefaultFolder(LONG kind, IRDOFolder** folder) {
    if (folder == nullptr) return E_POINTER;
    *folder = nullptr;
    ComPtr<IRDOStores> stores;
    ComPtr<IRDOStore> store;
    HRESULT hr = get_Stores(stores.Put());
    if (SUCCEEDED(hr)) hr = stores->get_DefaultStore(store.Put());
    return FAILED(hr) ? hr : store->GetDefaultFolder(kind, folder);
}

HRESULT RDOSession::GetFolderFromPath(BSTR path, IRDOFolder** folder) {
    if (folder == nullptr) return E_POINTER;
    *folder = nullptr;
    ComPtr<IMAPIFolder> found;
    HRESULT hr = FolderFromPath(state_, com::BstrView(path), &found);
    if (FAILED(hr))
        return Fail(hr, u"No folder at \"" + std::u16string(com::BstrView(path)) + u"\"");
    return NewFolder(state_, found, folder);
}

HRESULT RDOSession::get_Stores(IRDOStores** stores) {
    if (stores == nullptr) return E_POINTER;
    *stores = nullptr;
    if (!state_->mapi) return Fail(MAPI_E_NOT_INITIALIZED, u"Not logged on");
    return NewStores(state_, stores);
}

// Reports "0" unless the registry value exists, is REG_SZ or REG_EXPAND_SZ, and is non-empty; the
// bytes are cut at the first NUL, so a stored terminator is dropped.
HRESULT RDOSession::get_OutlookVersion(BSTR* version) {
    if (version == nullptr) return E_POINTER;
    win::RegKey key;
    std::vector<win::BYTE> data;
    win::DWORD type = 0;
    std::string text = "0";  // no Outlook installed
    if (key.Open(win::HKEY_LOCAL_MACHINE, kOutlookVersionKey) == win::ERROR_SUCCESS &&
        key.QueryValue(kOutlookVersionValue, &type, &data) == win::ERROR_SUCCESS &&
        (type == win::REG_SZ || type == win::REG_EXPAND_SZ)) {
        std::string value(data.begin(), std::find(data.begin(), data.end(), 0));
        if (!value.empty()) text = value;
    }
    *version = com::Bstr(text).Detach();
    return S_OK;
}

HRESULT RDOSession::get_ProfileName(BSTR* name) {
    if (name == nullptr) return E_POINTER;
    *name = com::Bstr(state_->profile).Detach();
    return S_OK;
}

}  // namespace rdo
