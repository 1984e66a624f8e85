// Copies of whole folders, within a store or into another one: the folder, its messages and
// the folders below it. Folder moves between stores are such a copy followed by the deletion
// of the source (folder.cpp).
#include <cstdio>
#include <string>
#include <vector>

#include "objects.h"
#include "win/debug.h"

namespace mapi {

namespace {

// Every message of `folder` into `to`, through the folder's CopyMessages: within a store as
// whole stored content, into another store through the message objects (named properties
// get the target's ids).
HRESULT CopyMessagesOf(const std::shared_ptr<StoreFile>& from, StoreFile::Key folder,
                       IMAPIFolder* to) {
    std::vector<StoreFile::Key> keys;
    HRESULT hr = from->Messages(folder, &keys);
    if (FAILED(hr) || keys.empty()) return hr;
    std::vector<std::vector<BYTE>> ids;
    std::vector<SBinary> entries;
    ids.reserve(keys.size());
    for (StoreFile::Key key : keys) {
        ids.push_back(from->EntryIdOf(ObjectKind::kMessage, key));
        entries.push_back(SBinary{static_cast<ULONG>(ids.back().size()), ids.back().data()});
    }
    ENTRYLIST list{static_cast<ULONG>(entries.size()), entries.data()};
    ComPtr<IMAPIFolder> source;
    hr = MakeFolder(from, folder, false, source.Put());
    return SUCCEEDED(hr) ? source->CopyMessages(&list, nullptr, to, 0, nullptr, 0) : hr;
}

// The folder object of a folder just created below `parent`.
HRESULT OpenCreated(IMAPIFolder* parent, StoreFile& store, StoreFile::Key key,
                    ComPtr<IMAPIFolder>* folder) {
    std::vector<BYTE> id = store.EntryIdOf(ObjectKind::kFolder, key);
    ULONG type = 0;
    ComPtr<IUnknown> opened;
    HRESULT hr =
        parent->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<ENTRYID*>(id.data()),
                          nullptr, MAPI_MODIFY, &type, opened.Put());
    if (FAILED(hr)) return hr;
    *folder = QueryTo<IMAPIFolder>(opened.Get());
    return *folder ? S_OK : MAPI_E_CALL_FAILED;
}

// One folder and (with `subfolders`) the ones below it; leaves what it wrote when it fails.
HRESULT CopyLevel(const std::shared_ptr<StoreFile>& from, StoreFile::Key folder,
                  IMAPIFolder* targetParent, StoreFile& to, StoreFile::Key parentKey,
                  const std::u16string& name, bool subfolders, StoreFile::Key* copy) {
    std::vector<Property> props;
    HRESULT hr = from->FolderProperties(folder, &props, false);
    if (FAILED(hr)) return hr;
    const Property* folderClass = FindProperty(props, PR_CONTAINER_CLASS_W);
    hr = to.CreateFolder(parentKey, name,
                         folderClass ? std::get<std::u16string>(folderClass->value) : u"", copy);
    if (FAILED(hr)) return hr;
    ComPtr<IMAPIFolder> created;
    hr = OpenCreated(targetParent, to, *copy, &created);
    if (SUCCEEDED(hr)) hr = CopyMessagesOf(from, folder, created.Get());
    std::vector<StoreFile::Key> below;
    if (SUCCEEDED(hr) && subfolders) hr = from->SubFolders(folder, &below);
    for (StoreFile::Key child : below) {
        std::vector<Property> childProps;
        StoreFile::Key childCopy = 0;
        if (SUCCEEDED(hr)) hr = from->FolderProperties(child, &childProps, false);
        const Property* childName = FindProperty(childProps, PR_DISPLAY_NAME_W);
        if (SUCCEEDED(hr) && childName == nullptr) hr = MAPI_E_CORRUPT_STORE;
        if (SUCCEEDED(hr))
            hr = CopyLevel(from, child, created.Get(), to, *copy,
                           std::get<std::u16string>(childName->value), true, &childCopy);
    }
    return hr;
}

}  // namespace

HRESULT CopyFolderTree(const std::shared_ptr<StoreFile>& from, StoreFile::Key folder,
                       IMAPIFolder* targetParent, const std::u16string& name, bool subfolders,
                       StoreFile::Key* copy) {
    ComPtr<IServiceObject> target = QueryTo<IServiceObject>(targetParent);
    if (!target) return MAPI_E_INVALID_PARAMETER;
    StoreFile& to = target->Store();
    *copy = 0;
    HRESULT hr =
        CopyLevel(from, folder, targetParent, to, target->ObjectKey(), name, subfolders, copy);
    if (FAILED(hr) && *copy != 0) {
        // The partial copy goes again, with whatever was written below it.
        HRESULT removed = to.DeleteFolder(*copy, true);
        if (FAILED(removed)) {
            char code[16];
            std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(removed));
            win::OutputDebugString(
                std::string("mapi: folder copy: removing a partial copy failed (") + code + ")\n");
        }
        *copy = 0;
    }
    return hr;
}

}  // namespace mapi
