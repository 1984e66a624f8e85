// The four exports of libkorrel.so.
#include "advise_sink.h"
#include "com/activation.h"
#include "com/server_exports.h"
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

// Pairs a class ID with the function that makes its class factory.
struct FactoryEntry {
    const com::CLSID& clsid;
    com::MakeFactoryFn make;
};

// Lists every creatable class together with its factory maker; the table, the module and Register
// are handed to the export macro below.
constexpr FactoryEntry kFactories[] = {
    {korrel3::CLSID_Library, &com::MakeFactory<Library>},
    {korrel3::CLSID_Session2, &com::MakeFactory<Session2>},
    {korrel3::CLSID_Folders, &com::MakeFactory<Folders>},
    {korrel3::CLSID_Folder, &com::MakeFactory<Folder>},
    {korrel3::CLSID_Item, &com::MakeFactory<Item>},
    {korrel3::CLSID_StorageFiles, &com::MakeFactory<StorageFiles>},
    {korrel3::CLSID_StorageFile, &com::MakeFactory<StorageFile>},
    {korrel3::CLSID_MsgStores, &com::MakeFactory<MsgStores>},
    {korrel3::CLSID_AdviseSink, &com::MakeFactory<AdviseSink>},
    {korrel3::CLSID_Options, &com::MakeFactory<Options>},
    {korrel3::CLSID_Option, &com::MakeFactory<Option>},
    {korrel3::CLSID_MDBImport, &com::MakeFactory<MDBImport>},
    {korrel3::CLSID_ItemsCol, &com::MakeFactory<ItemsCol>},
};

// Looks up the file path of the module that contains this function, using the function's own
// address, so registration names the loaded file wherever it lies.
std::string ThisModule() {
    return com::ModulePath(reinterpret_cast<const void*>(&ThisModule));
}

// Registers or unregisters this module's path, depending on `registering`.
HRESULT Register(bool registering) {
    return RegisterServer(ThisModule(), registering);
}

}  // namespace

COM_INPROC_SERVER_EXPORTS(Module(), kFactories, Register)
