/*
 * Opens message stores and folders from hex entry identifiers for one thread, and keeps each
 * opened object in a map keyed by the upper-cased hex, so a repeat request hands out the same
 * object instead of opening it again. OpenStore opens through the MAPI session, while OpenFolder
 * opens through a store the caller already holds. CheckFolderName remembers the folders whose
 * display name has read. MapiThreadInit pairs a successful MAPIInitialize with MAPIUninitialize in
 * its destructor.
 */
#include "mapi_objects.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "mapi/entryid.h"
#include "mapi/mapi.h"
#include "mapi/memory.h"
#include "mapi/util.h"
#include "trace_log.h"

namespace korrel {

namespace {

// Each byte goes through unsigned char because toupper on a negative char is undefined; the cache
// keys depend on it, so "0a1b" and "0A1B" land on the same entry.
std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

}  // namespace

HRESULT ReadFolderName(mapi::IMAPIFolder* folder) {
    mapi::SPropValue* name = nullptr;
    const HRESULT hr = mapi::HrGetOneProp(folder, mapi::PR_DISPLAY_NAME_A, &name);
    // The buffer is freed before returning whatever the get returned; only the HRESULT leaves the
    // function, so no property memory outlives the call.
    mapi::MAPIFreeBuffer(name);
    return hr;
}

bool FromHex(const std::string& hex, std::vector<mapi::BYTE>* bytes) {
    // Refusing an empty or odd-length text first keeps the byte count exact: "0A1B" sizes the
    // vector to 2 bytes before FBinFromHex fills it.
    if (hex.empty() || hex.size() % 2 != 0) return false;
    bytes->resize(hex.size() / 2);
    return mapi::FBinFromHex(hex.c_str(), bytes->data()) != 0;
}

MapiThreadInit::~MapiThreadInit() {
    // Only a successful Init sets initialized_, so a guard whose Init failed or never ran leaves
    // MAPI alone.
    if (initialized_) mapi::MAPIUninitialize();
}

HRESULT MapiThreadInit::Init() {
    mapi::MAPIINIT_0 init{0, mapi::MAPI_MULTITHREAD_NOTIFICATIONS};
    HRESULT hr = mapi::MAPIInitialize(&init);
    if (com::FAILED(hr)) {
        TraceLog::Process().Trace("CMAPIThreadInit::Init", 1, "0x%X", static_cast<unsigned>(hr));
        return hr;
    }
    initialized_ = true;
    return hr;
}

HRESULT MapiObjectsCache::OpenStore(const std::string& storeHex, mapi::IMsgStore** store) {
    if (store == nullptr) return com::E_POINTER;
    std::string key = Upper(storeHex);
    auto found = stores_.find(key);
    // A cached store is handed out from the map's own pointer, with no second OpenMsgStore.
    if (found != stores_.end()) return found->second.CopyTo(store);
    std::vector<mapi::BYTE> id;
    if (!FromHex(key, &id)) return com::E_INVALIDARG;
    com::ComPtr<mapi::IMsgStore> opened;
    HRESULT hr = session_->OpenMsgStore(0, static_cast<mapi::ULONG>(id.size()),
                                        reinterpret_cast<mapi::ENTRYID*>(id.data()), nullptr,
                                        mapi::MDB_WRITE | mapi::MDB_NO_MAIL, opened.Put());
    if (com::FAILED(hr)) {
        TraceLog::Process().Trace("CMapiObjectsCache::OpenStore", 1, "0x%X",
                                  static_cast<unsigned>(hr));
        return hr;
    }
    // Only a store that opened reaches the map, so one that failed is tried again on the next
    // call.
    stores_[key] = opened;
    return opened.CopyTo(store);
}

HRESULT MapiObjectsCache::OpenFolder(const std::string& folderHex, mapi::IMsgStore* store,
                                     mapi::IMAPIFolder** folder) {
    if (folder == nullptr || store == nullptr) return com::E_POINTER;
    std::string key = Upper(folderHex);
    auto found = folders_.find(key);
    // The folder map is keyed by the folder's hex alone, not by store, so the same folder text
    // asked with another store returns the folder first opened.
    if (found != folders_.end()) return found->second.CopyTo(folder);
    std::vector<mapi::BYTE> id;
    if (!FromHex(key, &id)) return com::E_INVALIDARG;
    mapi::ULONG type = 0;
    com::ComPtr<com::IUnknown> object;
    HRESULT hr = store->OpenEntry(static_cast<mapi::ULONG>(id.size()),
                                  reinterpret_cast<mapi::ENTRYID*>(id.data()), nullptr,
                                  mapi::MAPI_MODIFY, &type, object.Put());
    com::ComPtr<mapi::IMAPIFolder> opened = com::QueryTo<mapi::IMAPIFolder>(object.Get());
    // OpenEntry can succeed with an object that is not a folder; that case becomes E_NOINTERFACE,
    // so it is traced and never cached.
    if (com::SUCCEEDED(hr) && !opened) hr = com::E_NOINTERFACE;
    if (com::FAILED(hr)) {
        TraceLog::Process().Trace("CMapiObjectsCache::OpenFolder", 1, "0x%X",
                                  static_cast<unsigned>(hr));
        return hr;
    }
    folders_[key] = opened;
    return opened.CopyTo(folder);
}

HRESULT MapiObjectsCache::CheckFolderName(const std::string& folderHex, mapi::IMAPIFolder* folder) {
    if (folder == nullptr) return com::E_POINTER;
    std::string key = Upper(folderHex);
    // named_ is keyed like the other maps, so folderHex in either case finds the folder's record
    // and skips the read.
    if (named_.count(key) != 0) return com::S_OK;
    HRESULT hr = ReadFolderName(folder);
    if (com::SUCCEEDED(hr)) named_.insert(std::move(key));
    return hr;
}

}  // namespace korrel
