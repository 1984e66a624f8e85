/*
 * Implements a folder of a store file, serving its tables, opening entries, and creating, copying,
 * moving and deleting the messages and folders under it. It works through a shared StoreFile by
 * the folder's key. Entry identifiers passed in by callers are decoded and checked against this
 * store's provider and the expected object kind before their key is used. Work that crosses stores
 * reaches the target through its IServiceObject and IMAPIFolder interfaces: messages are copied
 * through message objects, and folder trees through CopyFolderTree. MakeFolder creates the object
 * only after the folder's properties can be read.
 */
#include "objects.h"
#include "prop_object.h"

namespace mapi {

namespace {

// The service object behind an interface pointer of this service, or null.
ComPtr<IServiceObject> ServiceObjectOf(void* object) {
    // A null pointer gives an empty result without querying, so callers need only test the
    // returned pointer.
    auto* unknown = static_cast<IUnknown*>(object);
    return unknown ? QueryTo<IServiceObject>(unknown) : ComPtr<IServiceObject>();
}

// Only a message identifier of this store's provider is accepted, so a folder identifier of this
// store gives MAPI_E_INVALID_ENTRYID; decoding errors pass through unchanged, and *key is left
// untouched on any failure.
HRESULT MessageKey(const StoreFile& store, const SBinary& entryId, StoreFile::Key* key) {
    EntryId id;
    HRESULT hr = EntryId::Decode(entryId.lpb, entryId.cb, &id);
    if (FAILED(hr)) return hr;
    if (id.provider != store.provider() || id.kind != ObjectKind::kMessage)
        return MAPI_E_INVALID_ENTRYID;
    *key = id.key;
    return S_OK;
}

// Walks every DefaultFolder value numbered from kRoot through kNotes by integer cast and compares
// each one's key with `key`.
bool IsDefaultFolder(const StoreFile& store, StoreFile::Key key) {
    for (int i = static_cast<int>(DefaultFolder::kRoot);
         i <= static_cast<int>(DefaultFolder::kNotes); ++i)
        if (store.DefaultFolderKey(static_cast<DefaultFolder>(i)) == key) return true;
    return false;
}

// The columns a contents table starts with; the hierarchy table below uses the same builder with
// folder rows and its own set.
const std::vector<ULONG> kContentsColumns = {PR_ENTRYID, PR_INSTANCE_KEY, PR_MESSAGE_SIZE,
                                             PR_LAST_MODIFICATION_TIME, PR_MESSAGE_FLAGS};
const std::vector<ULONG> kHierarchyColumns = {PR_ENTRYID, PR_DISPLAY_NAME_W, PR_CONTAINER_CLASS_W,
                                              PR_CONTENT_COUNT, PR_SUBFOLDERS};

class Folder final : public ComObject<Folder, MapiProp<IMAPIFolder>, IServiceObject> {
  public:
    // The store is shared with the tables and messages made from this folder; `writable` is fixed
    // for the object's lifetime.
    Folder(std::shared_ptr<StoreFile> store, StoreFile::Key key, bool writable)
        : store_(std::move(store)), key_(key), writable_(writable) {}

    // These two accessors let another folder of this service reach this store and key when it is
    // the destination of CopyMessages or CopyFolder.
    StoreFile& Store() override { return *store_; }
    StoreFile::Key ObjectKey() override { return key_; }

    // The flags are ignored; both tables differ only in the kind of child row and in their
    // columns.
    HRESULT GetContentsTable(ULONG, IMAPITable** table) override {
        return MakeFolderTable(store_, key_, ObjectKind::kMessage, kContentsColumns, table);
    }
    HRESULT GetHierarchyTable(ULONG, IMAPITable** table) override {
        return MakeFolderTable(store_, key_, ObjectKind::kFolder, kHierarchyColumns, table);
    }
    HRESULT OpenEntry(ULONG cb, ENTRYID* entryId, LPCIID, ULONG flags, ULONG* type,
                      IUnknown** object) override {
        if (entryId == nullptr) {  // this folder itself
            if (type) *type = MAPI_FOLDER;
            // The requested interface is ignored; the caller always gets this folder as
            // IMAPIFolder.
            return QueryInterface(IMAPIFolder::kIid, reinterpret_cast<void**>(object));
        }
        // Any other identifier is resolved by the store, with the requested interface not passed
        // on.
        return OpenStoreEntry(store_, nullptr, cb, entryId, flags, type, object);
    }
    HRESULT SetSearchCriteria(SRestriction*, ENTRYLIST*, ULONG) override {
        return MAPI_E_NO_SUPPORT;
    }
    HRESULT GetSearchCriteria(ULONG, SRestriction**, ENTRYLIST**, ULONG*) override {
        return MAPI_E_NO_SUPPORT;
    }

    // Refused on a read-only folder; the new message is made writable under this folder, with 0
    // passed as its message key.
    HRESULT CreateMessage(LPCIID, ULONG, IMessage** message) override {
        if (!writable_) return MAPI_E_NO_ACCESS;
        return MakeMessage(store_, key_, 0, true, message);
    }
    HRESULT CopyMessages(ENTRYLIST* list, LPCIID, void* destination, ULONG_PTR, IMAPIProgress*,
                         ULONG flags) override {
        // The destination must be an object of this service, since the copy needs its store and
        // folder key.
        if (list == nullptr) return MAPI_E_INVALID_PARAMETER;
        ComPtr<IServiceObject> target = ServiceObjectOf(destination);
        if (!target) return MAPI_E_INVALID_PARAMETER;
        // Two stores count as the same when they are the same StoreFile object or share a
        // provider.
        bool sameStore =
            &target->Store() == store_.get() || target->Store().provider() == store_->provider();
        for (ULONG i = 0; i < list->cValues; ++i) {
            StoreFile::Key key = 0;
            HRESULT hr = MessageKey(*store_, list->lpbin[i], &key);
            // A move within the store is a single re-parenting of the stored message into the
            // target folder.
            if (SUCCEEDED(hr) && (flags & MAPI_MOVE) && sameStore) {
                hr = store_->MoveMessage(key, target->ObjectKey());
            } else if (SUCCEEDED(hr) && !sameStore) {
                // Through the objects, so that named properties get the other store's ids.
                hr = CopyToOtherStore(key, destination);
                // The source is deleted only after the copy into the other store has been saved.
                if (SUCCEEDED(hr) && (flags & MAPI_MOVE)) hr = store_->DeleteMessage(key);
            } else if (SUCCEEDED(hr)) {
                // A copy within the store reads the whole stored content and saves it as a new
                // message under the target folder; the new key is not used further.
                MessageContent content;
                StoreFile::Key copy = 0;
                hr = store_->MessageContentOf(key, &content);
                if (SUCCEEDED(hr))
                    hr = target->Store().SaveMessageContent(target->ObjectKey(), content, &copy);
                if (SUCCEEDED(hr) && (flags & MAPI_MOVE)) hr = store_->DeleteMessage(key);
            }
            // The first failure ends the call; messages handled before it stay copied or moved.
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    }
    // The source message is opened read-only, a new message is created through the destination's
    // own CreateMessage, every property is copied with no exclusions, and the copy is saved.
    HRESULT CopyToOtherStore(StoreFile::Key key, void* destination) {
        ComPtr<IMessage> source, copy;
        ComPtr<IMAPIFolder> folder = QueryTo<IMAPIFolder>(static_cast<IUnknown*>(destination));
        if (!folder) return MAPI_E_INVALID_PARAMETER;
        HRESULT hr = MakeMessage(store_, key_, key, false, source.Put());
        if (SUCCEEDED(hr)) hr = folder->CreateMessage(nullptr, 0, copy.Put());
        if (SUCCEEDED(hr))
            hr = source->CopyTo(0, nullptr, nullptr, 0, nullptr, &IidOf<IMessage>(), copy.Get(), 0,
                                nullptr);
        return SUCCEEDED(hr) ? copy->SaveChanges(0) : hr;
    }
    HRESULT DeleteMessages(ENTRYLIST* list, ULONG_PTR, IMAPIProgress*, ULONG) override {
        // Messages are deleted in list order; a failure stops the loop, and earlier deletions
        // stay.
        if (list == nullptr) return MAPI_E_INVALID_PARAMETER;
        if (!writable_) return MAPI_E_NO_ACCESS;
        for (ULONG i = 0; i < list->cValues; ++i) {
            StoreFile::Key key = 0;
            HRESULT hr = MessageKey(*store_, list->lpbin[i], &key);
            if (SUCCEEDED(hr)) hr = store_->DeleteMessage(key);
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    }
    HRESULT CreateFolder(ULONG, LPWSTR name, LPWSTR, LPCIID, ULONG flags,
                         IMAPIFolder** folder) override {
        if (name == nullptr || folder == nullptr) return MAPI_E_INVALID_PARAMETER;
        if (!writable_) return MAPI_E_NO_ACCESS;
        // The store gives a folder created without a class its parent's class.
        StoreFile::Key created = 0;
        // A name already taken gives MAPI_E_COLLISION, which OPEN_IF_EXISTS turns into opening the
        // existing folder of that name.
        HRESULT hr = store_->CreateFolder(key_, name, u"", &created);
        if (hr == MAPI_E_COLLISION && (flags & OPEN_IF_EXISTS))
            hr = store_->FindFolder(key_, name, &created);
        // The returned folder object is always writable.
        return FAILED(hr) ? hr : MakeFolder(store_, created, true, folder);
    }
    // A subfolder moved (FOLDER_MOVE) or copied under `destination`, a folder of this store
    // or another. A move within the store re-parents the folder, which keeps its entry
    // identifier. Anything else is a copy into the target store: the folder with its messages
    // and (COPY_SUBFOLDERS, always for a move) the folders below, which get the target's
    // identifiers. A move between stores deletes the source only once the copy is complete
    // there; when the copy or that deletion fails, the copy is removed and the source stays.
    // The store's default folders do not leave it (MAPI_E_NO_ACCESS).
    HRESULT CopyFolder(ULONG cb, ENTRYID* entryId, LPCIID, void* destination, LPWSTR newName,
                       ULONG_PTR, IMAPIProgress*, ULONG flags) override {
        const bool move = (flags & FOLDER_MOVE) != 0;
        if (move && !writable_) return MAPI_E_NO_ACCESS;
        EntryId id;
        HRESULT hr = EntryId::Decode(reinterpret_cast<const BYTE*>(entryId), cb, &id);
        if (FAILED(hr)) return hr;
        if (id.kind != ObjectKind::kFolder || id.provider != store_->provider())
            return MAPI_E_INVALID_ENTRYID;
        ComPtr<IServiceObject> target = ServiceObjectOf(destination);
        ComPtr<IMAPIFolder> targetFolder =
            QueryTo<IMAPIFolder>(static_cast<IUnknown*>(destination));
        if (!target || !targetFolder) return MAPI_E_INVALID_PARAMETER;
        // Here stores match by provider only.
        const bool sameStore = target->Store().provider() == store_->provider();
        if (move && sameStore) {
            // The rename comes first, and its failure skips the move; a rename that succeeded
            // stays when the move then fails.
            if (newName != nullptr) hr = store_->RenameFolder(id.key, newName);
            return FAILED(hr) ? hr : store_->MoveFolder(id.key, target->ObjectKey());
        }
        // Only a copy within the store can form a cycle, for example copying folder A into its own
        // child B.
        if (sameStore && FAILED(hr = RefuseCycle(id.key, target->ObjectKey()))) return hr;
        // The store's own folders (root, Inbox, Calendar, ...) stay in it.
        if (move && IsDefaultFolder(*store_, id.key)) return MAPI_E_NO_ACCESS;
        std::u16string name;
        hr = NameOf(id.key, newName, &name);
        StoreFile::Key copy = 0;
        if (SUCCEEDED(hr))
            hr = CopyFolderTree(store_, id.key, targetFolder.Get(), name,
                                move || (flags & COPY_SUBFOLDERS), &copy);
        // CopyFolderTree has already removed a partial copy when it fails, so the source is
        // untouched.
        if (FAILED(hr) || !move) return hr;
        hr = store_->DeleteFolder(id.key, true);
        // The source stays, so the copy goes; the deletion's failure is the one reported.
        if (FAILED(hr)) target->Store().DeleteFolder(copy, true);
        return hr;
    }
    HRESULT DeleteFolder(ULONG cb, ENTRYID* entryId, ULONG_PTR, IMAPIProgress*,
                         ULONG flags) override {
        EntryId id;
        HRESULT hr = EntryId::Decode(reinterpret_cast<const BYTE*>(entryId), cb, &id);
        if (FAILED(hr)) return hr;
        if (id.kind != ObjectKind::kFolder || id.provider != store_->provider())
            return MAPI_E_INVALID_ENTRYID;
        // Contents go with the folder only when both DEL_FOLDERS and DEL_MESSAGES are set; any
        // other combination passes false to the store.
        bool withContents = (flags & DEL_FOLDERS) && (flags & DEL_MESSAGES);
        return store_->DeleteFolder(id.key, withContents);
    }
    HRESULT SetReadFlags(ENTRYLIST* list, ULONG_PTR, IMAPIProgress*, ULONG flags) override {
        std::vector<StoreFile::Key> keys;
        HRESULT hr = S_OK;
        // A null list means every message of this folder.
        if (list == nullptr) {
            hr = store_->Messages(key_, &keys);
        } else {
            // The loop stops at the first identifier that fails; its zero key is still pushed, but
            // hr is already failed, so the loop below opens nothing.
            for (ULONG i = 0; i < list->cValues && SUCCEEDED(hr); ++i) {
                StoreFile::Key key = 0;
                hr = MessageKey(*store_, list->lpbin[i], &key);
                keys.push_back(key);
            }
        }
        for (StoreFile::Key key : keys) {
            ComPtr<IMessage> message;
            // Each message is opened writable and given the caller's flags; the first failure
            // skips the remaining messages.
            if (SUCCEEDED(hr)) hr = MakeMessage(store_, key_, key, true, message.Put());
            if (SUCCEEDED(hr)) hr = message->SetReadFlag(flags);
        }
        return hr;
    }
    // No status is kept: reading always yields 0, and setting is accepted without storing
    // anything.
    HRESULT GetMessageStatus(ULONG, ENTRYID*, ULONG, ULONG* status) override {
        if (status) *status = 0;
        return S_OK;
    }
    HRESULT SetMessageStatus(ULONG, ENTRYID*, ULONG, ULONG, ULONG* old) override {
        if (old) *old = 0;
        return S_OK;
    }
    HRESULT SaveContentsSort(SSortOrderSet*, ULONG) override { return MAPI_E_NO_SUPPORT; }
    // Only the messages directly in this folder are deleted; subfolders are not touched, and the
    // first failure skips the rest.
    HRESULT EmptyFolder(ULONG_PTR, IMAPIProgress*, ULONG) override {
        std::vector<StoreFile::Key> keys;
        HRESULT hr = store_->Messages(key_, &keys);
        for (StoreFile::Key key : keys)
            if (SUCCEEDED(hr)) hr = store_->DeleteMessage(key);
        return hr;
    }

  protected:
    HRESULT CurrentProperties(std::vector<Property>* all) override {
        return store_->FolderProperties(key_, all);
    }
    // The counts are read only when asked for.
    HRESULT CurrentPropertiesFor(const SPropTagArray* tags, std::vector<Property>* all) override {
        // Null tags ask for everything, counts included. Tags {PR_DISPLAY_NAME_W} leave counts
        // off, while {PR_SUBFOLDERS} turns them on; IDs are compared, so any property type of
        // those tags counts.
        bool counts = tags == nullptr;
        for (ULONG i = 0; tags != nullptr && i < tags->cValues; ++i) {
            const ULONG id = PROP_ID(tags->aulPropTag[i]);
            counts = counts || id == PROP_ID(PR_CONTENT_COUNT) || id == PROP_ID(PR_SUBFOLDERS);
        }
        return store_->FolderProperties(key_, all, counts);
    }
    // The display name renames the folder; other properties of folders are the store's.
    HRESULT ChangeProperties(ULONG count, const SPropValue* props) override {
        if (!writable_) return MAPI_E_NO_ACCESS;
        // Tags are taken in order, so [display name, subject] renames the folder and then returns
        // MAPI_E_NO_ACCESS with the rename kept.
        for (ULONG i = 0; i < count; ++i) {
            if (PROP_ID(props[i].ulPropTag) != PROP_ID(PR_DISPLAY_NAME_W)) return MAPI_E_NO_ACCESS;
            if (PROP_TYPE(props[i].ulPropTag) != PT_UNICODE || props[i].Value.lpszW == nullptr)
                return MAPI_E_INVALID_PARAMETER;
            HRESULT hr = store_->RenameFolder(key_, props[i].Value.lpszW);
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    }
    // Named property IDs of folders are mapped by the store itself.
    NameMap& NamesStore() override { return *store_; }

  private:
    // MAPI_E_FOLDER_CYCLE when `target` is `folder` or lies below it.
    HRESULT RefuseCycle(StoreFile::Key folder, StoreFile::Key target) {
        constexpr int kMaxDepth = 256;  // deeper "parents" mean a damaged hierarchy
        // Walks up from `target` by each folder's PR_PARENT_ENTRYID. With folder A and target C
        // under B under A, the walk visits C, then B, then A, and returns the cycle error.
        StoreFile::Key at = target, above = 0;
        for (int depth = 0; depth < kMaxDepth; ++depth, at = above) {
            if (at == folder) return MAPI_E_FOLDER_CYCLE;
            std::vector<Property> props;
            HRESULT hr = store_->FolderProperties(at, &props, false);
            const Property* parent = FindProperty(props, PR_PARENT_ENTRYID);
            if (FAILED(hr) || parent == nullptr) return FAILED(hr) ? hr : MAPI_E_CORRUPT_STORE;
            const Binary& bytes = std::get<Binary>(parent->value);
            EntryId id;
            hr = EntryId::Decode(bytes.data(), static_cast<ULONG>(bytes.size()), &id);
            if (FAILED(hr)) return hr;
            // Reaching a folder that names itself as parent ends the walk without meeting
            // `folder`.
            if (id.key == at) return S_OK;  // the root is its own parent
            above = id.key;
        }
        // More than 256 levels without reaching the root is reported as a damaged store.
        return MAPI_E_CORRUPT_STORE;
    }
    // The name a copy takes: `newName`, else the folder's own.
    HRESULT NameOf(StoreFile::Key folder, const char16_t* newName, std::u16string* name) {
        if (newName != nullptr) {
            *name = newName;
            return S_OK;
        }
        std::vector<Property> props;
        HRESULT hr = store_->FolderProperties(folder, &props, false);
        const Property* own = FindProperty(props, PR_DISPLAY_NAME_W);
        // A folder with no display name is treated as a damaged store.
        if (SUCCEEDED(hr) && own == nullptr) hr = MAPI_E_CORRUPT_STORE;
        if (SUCCEEDED(hr)) *name = std::get<std::u16string>(own->value);
        return hr;
    }

    std::shared_ptr<StoreFile> store_;
    // The key of this folder in store_; it never changes, so every operation acts on the same
    // folder.
    const StoreFile::Key key_;
    const bool writable_;
};

}  // namespace

HRESULT MakeFolder(std::shared_ptr<StoreFile> store, StoreFile::Key key, bool writable,
                   IMAPIFolder** object) {
    // A null out-pointer is refused before the store is touched.
    if (object == nullptr) return MAPI_E_INVALID_PARAMETER;
    std::vector<Property> probe;
    HRESULT hr = store->FolderProperties(key, &probe, false);  // the folder must exist
    if (FAILED(hr)) return hr;
    *object = MakeObject<Folder>(std::move(store), key, writable).Detach();
    return S_OK;
}

}  // namespace mapi
