// The service's MAPI objects over store files: message stores, folders, messages, tables.
// Objects of one store share its StoreFile, which serialises access to the file.
#pragma once

#include <memory>

#include "mapi/mapiinterfaces.h"
#include "mapi/store_file.h"
#include "mapi/table_view.h"

namespace mapi {

// What every object of the service can tell about itself (not exposed to clients).
struct IServiceObject : IUnknown {
    static constexpr IID kIid = MakeGuid("7C3B7D0E-5B7E-4E43-9E59-2F6C8F2A9C11");
    using Base = IUnknown;
    virtual StoreFile& Store() = 0;
    virtual StoreFile::Key ObjectKey() = 0;

  protected:
    ~IServiceObject() = default;
};

HRESULT MakeMsgStore(std::shared_ptr<StoreFile> store, bool writable, IMsgStore** object);
HRESULT MakeFolder(std::shared_ptr<StoreFile> store, StoreFile::Key key, bool writable,
                   IMAPIFolder** object);
// A message of `folder`: stored (key != 0, its properties are read now) or new (key 0).
HRESULT MakeMessage(std::shared_ptr<StoreFile> store, StoreFile::Key folder, StoreFile::Key key,
                    bool writable, IMessage** object);
// A row of a contents (kind kMessage) or hierarchy table: the object's properties, with
// PR_ENTRYID in short-term form while SetShortTermTableIds is on.
HRESULT ReadTableRow(StoreFile& store, ObjectKind kind, StoreFile::Key key,
                     std::vector<Property>* props);
// What ReadTableRow does to properties read otherwise.
void AdjustTableRow(std::vector<Property>* props);
// A table over a fixed set of rows.
HRESULT MakeTable(TableView view, IMAPITable** object);
// The contents (kind kMessage) or hierarchy (kind kFolder) table of folder `container` with
// `columns`; it follows the store's changes and notifies its sinks (fnevTableModified).
HRESULT MakeFolderTable(std::shared_ptr<StoreFile> store, StoreFile::Key container, ObjectKind kind,
                        std::vector<ULONG> columns, IMAPITable** object);

// Copies folder `folder` of `from` as a new subfolder `name` of `targetParent` (a folder of
// this service, in the same store or another): its container class, its messages through
// CopyMessages (every property, recipients and attachments; named properties mapped into the
// target's name map) and, with `subfolders`, every folder below it. MAPI_E_COLLISION when
// `targetParent` already has a subfolder of that name, before anything is written. A copy that
// fails part-way is deleted again; `*copy` is the new folder's key in the target store.
HRESULT CopyFolderTree(const std::shared_ptr<StoreFile>& from, StoreFile::Key folder,
                       IMAPIFolder* targetParent, const std::u16string& name, bool subfolders,
                       StoreFile::Key* copy);

// Opens the object an entry identifier names in `store` (null: the root folder).
HRESULT OpenStoreEntry(const std::shared_ptr<StoreFile>& store, IMsgStore* self, ULONG cbEntryId,
                       ENTRYID* entryId, ULONG flags, ULONG* objectType, IUnknown** object);

}  // namespace mapi
