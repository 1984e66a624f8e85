// The four exports of libkorrel.so.
#include "advise_sink.h"
#include "com/activation.h"
#include "folder.h"
#include "item.h"
#include "items_col.h"
#include "library.h"
#include "module.h"
#include "msg_stores.h"
#include "options.h"
#include "session.h"
#include "storage_file.h"

namespace {

using namespace korrel;

template <class T>
HRESULT FactoryOf(com::REFIID iid, void** object) {
    try {
        return com::MakeObject<com::ClassFactory<T>>(Module())->QueryInterface(iid, object);
    } catch (const std::bad_alloc&) {
        return com::E_OUTOFMEMORY;
    }
}

struct FactoryEntry {
    const com::CLSID& clsid;
    HRESULT (*make)(com::REFIID iid, void** object);
};

constexpr FactoryEntry kFactories[] = {
    {korrel3::CLSID_Library, &FactoryOf<Library>},
    {korrel3::CLSID_Session2, &FactoryOf<Session2>},
    {korrel3::CLSID_Folders, &FactoryOf<Folders>},
    {korrel3::CLSID_Folder, &FactoryOf<Folder>},
    {korrel3::CLSID_Item, &FactoryOf<Item>},
    {korrel3::CLSID_StorageFiles, &FactoryOf<StorageFiles>},
    {korrel3::CLSID_StorageFile, &FactoryOf<StorageFile>},
    {korrel3::CLSID_MsgStores, &FactoryOf<MsgStores>},
    {korrel3::CLSID_AdviseSink, &FactoryOf<AdviseSink>},
    {korrel3::CLSID_Options, &FactoryOf<Options>},
    {korrel3::CLSID_Option, &FactoryOf<Option>},
    {korrel3::CLSID_MDBImport, &FactoryOf<MDBImport>},
    {korrel3::CLSID_ItemsCol, &FactoryOf<ItemsCol>},
};

std::string ThisModule() {
    return com::ModulePath(reinterpret_cast<const void*>(&ThisModule));
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) HRESULT DllGetClassObject(const com::CLSID* clsid,
                                                                 const com::IID* iid,
                                                                 void** object) {
    if (clsid == nullptr || iid == nullptr || object == nullptr) return com::E_INVALIDARG;
    *object = nullptr;
    for (const FactoryEntry& entry : kFactories)
        if (entry.clsid == *clsid) return entry.make(*iid, object);
    return com::CLASS_E_CLASSNOTAVAILABLE;
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
    return Module().CanUnload() ? com::S_OK : com::S_FALSE;
}

__attribute__((visibility("default"))) HRESULT DllRegisterServer() {
    return RegisterServer(ThisModule(), true);
}

__attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
    return RegisterServer(ThisModule(), false);
}

}  // extern "C"
