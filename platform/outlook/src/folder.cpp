// RDOFolder, its subfolders (RDOFolders) and its items (RDOItems), and folder paths.
#include "com/enumerator.h"
#include "mapi/entryid.h"
#include "mapi/store_file.h"
#include "mapi/table_view.h"
#include "mapi/util.h"
#include "rdo_objects.h"

namespace rdo {

using namespace mapi;

namespace {

// get_FolderPath gives up after this many steps up with MAPI_E_CORRUPT_STORE, so a chain of
// parents that loops cannot keep it climbing forever.
constexpr size_t kMaxDepth = 256;  // deeper "parents" mean a damaged hierarchy

// Ties an rdoItemType to the container class that marks a folder of that type and to the message
// class new items of that type receive.
struct ItemClass {
    LONG type;
    const char16_t* folderClass;
    const char16_t* messageClass;
};
// Searched in order, by folder-class prefix in ItemTypeOfFolder and by type in Items.Add. Note
// that the journal's message class is IPM.Activity, not one named after the folder.
constexpr ItemClass kItemClasses[] = {
    {olMailItem, u"IPF.Note", u"IPM.Note"},
    {olAppointmentItem, u"IPF.Appointment", u"IPM.Appointment"},
    {olContactItem, u"IPF.Contact", u"IPM.Contact"},
    {olTaskItem, u"IPF.Task", u"IPM.Task"},
    {olJournalItem, u"IPF.Journal", u"IPM.Activity"},
    {olNoteItem, u"IPF.StickyNote", u"IPM.StickyNote"},
};

// Matches the folder's container class against each folderClass as a prefix, using SameName. For
// example, "IPF.Appointment.Birthday" gives olAppointmentItem. A folder with no readable class, or
// with a class that matches no row, counts as olMailItem.
LONG ItemTypeOfFolder(IMAPIFolder* folder) {
    Property value;
    if (FAILED(GetProperty(folder, PR_CONTAINER_CLASS_W, &value))) return olMailItem;
    const auto& folderClass = std::get<std::u16string>(value.value);
    for (const ItemClass& c : kItemClasses) {
        std::u16string_view name = c.folderClass;
        // The size test keeps substr inside the text, so a class shorter than a row's name cannot
        // match that row.
        if (folderClass.size() >= name.size() && SameName(folderClass.substr(0, name.size()), name))
            return c.type;
    }
    return olMailItem;
}

// Returns empty bytes when the property cannot be read. ParentOf treats an empty parent identifier
// as having no parent.
Binary BinaryOf(IMAPIProp* object, ULONG tag) {
    Property value;
    return SUCCEEDED(GetProperty(object, tag, &value)) ? std::get<Binary>(value.value) : Binary();
}

// Two entry identifiers for one object need not be equal byte for byte, so both are decoded and
// compared as objects. If either fails to decode, the answer is false.
bool SameObject(const Binary& a, const Binary& b) {
    EntryId x, y;
    return SUCCEEDED(EntryId::Decode(a.data(), static_cast<ULONG>(a.size()), &x)) &&
           SUCCEEDED(EntryId::Decode(b.data(), static_cast<ULONG>(b.size()), &y)) &&
           x.SameObject(y);
}

// The subfolder rows of a folder: entry identifier and name.
HRESULT SubfolderRows(IMAPIFolder* folder, RowsPtr* rows) {
    // RowId reads column 0 and RowName reads column 1, so the order of these two columns is relied
    // on.
    ComPtr<IMAPITable> table;
    SizedSPropTagArray<2> columns{2, {PR_ENTRYID, PR_DISPLAY_NAME_W}};
    SRowSet* raw = nullptr;
    HRESULT hr = folder->GetHierarchyTable(0, table.Put());
    if (SUCCEEDED(hr)) hr = HrQueryAllRows(table.Get(), columns.get(), nullptr, nullptr, 0, &raw);
    // The row set is handed to `rows` even on failure, so anything HrQueryAllRows allocated is
    // released. When the table could not be opened, `raw` is still null.
    rows->reset(raw);
    return hr;
}

// Returns empty bytes when the identifier column did not come back as binary, for example when the
// row holds an error value there.
Binary RowId(const SRow& row) {
    const SPropValue& v = row.lpProps[0];
    if (PROP_TYPE(v.ulPropTag) != PT_BINARY) return {};
    return Binary(v.Value.bin.lpb, v.Value.bin.lpb + v.Value.bin.cb);
}

// Returns empty text when the name column is missing or not Unicode, so such a folder matches only
// an empty name.
std::u16string_view RowName(const SRow& row) {
    const SPropValue& v = row.lpProps[1];
    return PROP_TYPE(v.ulPropTag) == PT_UNICODE && v.Value.lpszW ? v.Value.lpszW : u"";
}

// A linear scan of the hierarchy table: the first row whose name matches is opened, so among
// subfolders with the same name the earlier row wins. Returns MAPI_E_NOT_FOUND when no row
// matches.
HRESULT FindSubfolder(const SessionPtr& session, IMAPIFolder* parent, std::u16string_view name,
                      ComPtr<IMAPIFolder>* folder) {
    RowsPtr rows;
    HRESULT hr = SubfolderRows(parent, &rows);
    if (FAILED(hr)) return hr;
    for (ULONG i = 0; i < rows->cRows; ++i)
        if (SameName(RowName(rows->aRow[i]), name))
            return OpenFolderById(session, RowId(rows->aRow[i]), folder);
    return MAPI_E_NOT_FOUND;
}

// The store's top folder that paths start from (the top of the information store).
HRESULT IpmRootId(const SessionPtr& session, IMAPIProp* object, Binary* id) {
    // The store is opened again on every call. ParentOf calls this on each step, so get_FolderPath
    // opens the store once per level it climbs.
    ComPtr<IMsgStore> store;
    HRESULT hr = OpenStoreOf(session, object, &store);
    // The identifier is read only when the store opened; on failure `id` is left as it was.
    if (SUCCEEDED(hr)) *id = BinaryOf(store.Get(), PR_IPM_SUBTREE_ENTRYID);
    return hr;
}

// Stands for one MAPI folder and hands its session to every object it creates (parent, store,
// subfolders, items). Moves and copies work through the parent's CopyFolder and then locate the
// result by name.
class RDOFolder final : public com::ComObject<RDOFolder, Dual<IRDOFolder, &FolderTable>>,
                        com::ModuleCounted {
  public:
    RDOFolder(SessionPtr session, ComPtr<IMAPIFolder> folder)
        : ModuleCounted(Module()), session_(std::move(session)), folder_(std::move(folder)) {}

    // Identifiers are returned as hex text of the property's bytes; CopyInto and FolderFromPath
    // turn such text back into bytes with BytesOfHex.
    HRESULT get_EntryID(BSTR* id) override { return HexProperty(folder_.Get(), PR_ENTRYID, id); }
    HRESULT get_StoreID(BSTR* id) override {
        return HexProperty(folder_.Get(), PR_STORE_ENTRYID, id);
    }
    HRESULT get_Name(BSTR* name) override {
        // An unreadable name gives empty text, not an error.
        if (name == nullptr) return E_POINTER;
        *name = com::Bstr(Name(folder_.Get())).Detach();
        return S_OK;
    }
    HRESULT put_Name(BSTR name) override {
        // Only the display name is written. A failure goes through Fail with a message; success
        // returns S_OK rather than the setter's own code.
        HRESULT hr =
            SetProperty(folder_.Get(), {PR_DISPLAY_NAME_W, std::u16string(com::BstrView(name))});
        return FAILED(hr) ? Fail(hr, u"The folder could not be renamed") : S_OK;
    }
    HRESULT get_Parent(IRDOFolder** parent) override {
        if (parent == nullptr) return E_POINTER;
        *parent = nullptr;
        ComPtr<IMAPIFolder> above;
        // At the store's top folder, ParentOf gives MAPI_E_NOT_FOUND, which becomes this call's
        // error, so the top folder reports no parent.
        HRESULT hr = ParentOf(folder_.Get(), &above);
        return FAILED(hr) ? Fail(hr, u"The folder has no parent")
                          : NewFolder(session_, above, parent);
    }
    HRESULT get_Store(IRDOStore** store) override {
        if (store == nullptr) return E_POINTER;
        *store = nullptr;
        ComPtr<IMsgStore> opened;
        HRESULT hr = OpenStoreOf(session_, folder_.Get(), &opened);
        return FAILED(hr) ? Fail(hr, u"The store could not be opened")
                          : NewStore(session_, opened, store);
    }
    // This cannot fail once the pointer is valid: an unknown or missing class reads as olMailItem.
    HRESULT get_DefaultItemType(LONG* type) override {
        if (type == nullptr) return E_POINTER;
        *type = ItemTypeOfFolder(folder_.Get());
        return S_OK;
    }
    // Climbs from this folder to the store's top folder, putting "\Name" in front at each step;
    // the top folder itself adds nothing. Example: Inbox directly under the top of store "Mailbox"
    // gives "\\Mailbox\Inbox", and the top folder alone gives "\\Mailbox".
    HRESULT get_FolderPath(BSTR* path) override {
        if (path == nullptr) return E_POINTER;
        *path = nullptr;
        std::u16string text;
        ComPtr<IMAPIFolder> at = folder_;
        for (size_t depth = 0;; ++depth) {
            ComPtr<IMAPIFolder> above;
            // Past kMaxDepth, the step is treated as a corrupt store rather than climbing further.
            HRESULT hr = depth < kMaxDepth ? ParentOf(at.Get(), &above) : MAPI_E_CORRUPT_STORE;
            if (hr == MAPI_E_NOT_FOUND) break;  // `at` is the top
            if (FAILED(hr)) return Fail(hr, u"The folder's path could not be read");
            text = u"\\" + Name(at.Get()) + text;
            at = above;
        }
        // The first part of the path is the store's display name, not the name of the top folder.
        ComPtr<IMsgStore> store;
        HRESULT hr = OpenStoreOf(session_, folder_.Get(), &store);
        if (FAILED(hr)) return Fail(hr, u"The store could not be opened");
        *path = com::Bstr(u"\\\\" + Name(store.Get()) + text).Detach();
        return S_OK;
    }
    HRESULT get_Folders(IRDOFolders** folders) override {
        if (folders == nullptr) return E_POINTER;
        return NewFolders(session_, folder_, folders);
    }
    HRESULT get_Items(IRDOItems** items) override {
        if (items == nullptr) return E_POINTER;
        return NewItems(session_, folder_, items);
    }
    // The name is read before the move, because afterwards folder_ may stand for a folder that no
    // longer exists there. The moved folder is then found by that name under the destination, and
    // folder_ is replaced, so this object follows the folder into another store.
    HRESULT MoveTo(IRDOFolder* destination) override {
        if (destination == nullptr) return E_POINTER;
        ComPtr<IMAPIFolder> target, moved;
        const std::u16string name = Name(folder_.Get());
        HRESULT hr = CopyInto(destination, FOLDER_MOVE, &target);
        // The folder in its new place: the same one within a store, a new one in another.
        if (SUCCEEDED(hr)) hr = FindSubfolder(session_, target.Get(), name, &moved);
        if (FAILED(hr)) return Fail(hr, u"The folder could not be moved");
        // Reached only when both the move and the lookup succeeded; on any failure folder_ still
        // holds the original folder.
        folder_ = moved;
        return S_OK;
    }
    // COPY_SUBFOLDERS copies the whole tree. The copy is found by the source's name in the
    // destination and returned as a new object, while this object keeps the original folder.
    HRESULT CopyTo(IRDOFolder* destination, IRDOFolder** copy) override {
        if (destination == nullptr || copy == nullptr) return E_POINTER;
        *copy = nullptr;
        ComPtr<IMAPIFolder> target, created;
        HRESULT hr = CopyInto(destination, COPY_SUBFOLDERS, &target);
        if (SUCCEEDED(hr))
            hr = FindSubfolder(session_, target.Get(), Name(folder_.Get()), &created);
        return FAILED(hr) ? Fail(hr, u"The folder could not be copied")
                          : NewFolder(session_, created, copy);
    }
    // Deletes through the parent with DEL_FOLDERS | DEL_MESSAGES, so subfolders and items go as
    // well. The store's top folder has no parent here, so deleting it fails with MAPI_E_NOT_FOUND.
    HRESULT Delete() override {
        ComPtr<IMAPIFolder> parent;
        HRESULT hr = ParentOf(folder_.Get(), &parent);
        Binary own = BinaryOf(folder_.Get(), PR_ENTRYID);
        if (SUCCEEDED(hr))
            hr = parent->DeleteFolder(static_cast<ULONG>(own.size()),
                                      reinterpret_cast<ENTRYID*>(own.data()), 0, nullptr,
                                      DEL_FOLDERS | DEL_MESSAGES);
        return FAILED(hr) ? Fail(hr, u"The folder could not be deleted") : S_OK;
    }

  private:
    // This folder moved or copied (CopyFolder with `flags`) into `destination`, which comes
    // back opened.
    HRESULT CopyInto(IRDOFolder* destination, ULONG flags, ComPtr<IMAPIFolder>* target) {
        if (destination == nullptr) return E_POINTER;
        com::Bstr targetId;
        ComPtr<IMAPIFolder> parent;
        // The destination is reached only through its interface, so its EntryID text is turned
        // back into bytes and opened with this object's session.
        HRESULT hr = destination->get_EntryID(targetId.Put());
        auto id = BytesOfHex(targetId.get());
        // Text that is not valid hex gives MAPI_E_INVALID_ENTRYID.
        if (SUCCEEDED(hr)) hr = id ? OpenFolderById(session_, *id, target) : MAPI_E_INVALID_ENTRYID;
        // The copy is done by the source's parent, so the top folder, which has no parent here,
        // can be neither moved nor copied.
        if (SUCCEEDED(hr)) hr = ParentOf(folder_.Get(), &parent);
        Binary own = BinaryOf(folder_.Get(), PR_ENTRYID);
        if (SUCCEEDED(hr))
            hr = parent->CopyFolder(static_cast<ULONG>(own.size()),
                                    reinterpret_cast<ENTRYID*>(own.data()), nullptr, target->Get(),
                                    nullptr, 0, nullptr, flags);
        return hr;
    }
    static std::u16string Name(IMAPIProp* object) {
        Property value;
        return SUCCEEDED(GetProperty(object, PR_DISPLAY_NAME_W, &value))
                   ? std::get<std::u16string>(value.value)
                   : u"";
    }
    // The folder above `folder`; MAPI_E_NOT_FOUND at the store's top folder (or above it).
    HRESULT ParentOf(IMAPIFolder* folder, ComPtr<IMAPIFolder>* parent) {
        Binary root;
        HRESULT hr = IpmRootId(session_, folder, &root);
        if (FAILED(hr)) return hr;
        Binary own = BinaryOf(folder, PR_ENTRYID), above = BinaryOf(folder, PR_PARENT_ENTRYID);
        if (SameObject(own, root) || above.empty() || SameObject(own, above))
            return MAPI_E_NOT_FOUND;
        return OpenFolderById(session_, above, parent);
    }

    const SessionPtr session_;
    // The folder this object stands for; a move into another store puts the new one here.
    // Used on the apartment thread that made the object only (apartment-threaded class).
    ComPtr<IMAPIFolder> folder_;
};

// The subfolders of parent_. Nothing is cached, so every call reads the hierarchy table again and
// sees folders added since the last call.
class RDOFolders final : public com::ComObject<RDOFolders, Dual<IRDOFolders, &FoldersTable>>,
                         com::ModuleCounted {
  public:
    RDOFolders(SessionPtr session, ComPtr<IMAPIFolder> parent)
        : ModuleCounted(Module()), session_(std::move(session)), parent_(std::move(parent)) {}

    HRESULT get_Count(LONG* count) override {
        if (count == nullptr) return E_POINTER;
        RowsPtr rows;
        HRESULT hr = SubfolderRows(parent_.Get(), &rows);
        if (FAILED(hr)) return Fail(hr, u"The subfolders could not be listed");
        *count = static_cast<LONG>(rows->cRows);
        return S_OK;
    }
    // A string looks a folder up by name. Anything else is converted to a 32-bit integer and used
    // as a 1-based row of the hierarchy table. Example: 2 opens the second row, and 0 or a number
    // past cRows gives DISP_E_BADINDEX.
    HRESULT Item(VARIANT index, IRDOFolder** folder) override {
        if (folder == nullptr) return E_POINTER;
        *folder = nullptr;
        ComPtr<IMAPIFolder> found;
        HRESULT hr = S_OK;
        if (index.vt == com::VT_BSTR) {
            hr = FindSubfolder(session_, parent_.Get(), com::BstrView(index.bstrVal), &found);
        } else {
            com::Variant number;
            RowsPtr rows;
            hr = com::VariantChangeType(number.ptr(), &index, 0, com::VT_I4);
            if (SUCCEEDED(hr)) hr = SubfolderRows(parent_.Get(), &rows);
            LONG at = number.get().lVal;
            // The bounds are checked before aRow[at - 1] is touched.
            if (SUCCEEDED(hr) && (at < 1 || static_cast<ULONG>(at) > rows->cRows))
                hr = com::DISP_E_BADINDEX;
            if (SUCCEEDED(hr)) hr = OpenFolderById(session_, RowId(rows->aRow[at - 1]), &found);
        }
        return FAILED(hr) ? Fail(hr, u"No such folder") : NewFolder(session_, found, folder);
    }
    HRESULT Add(BSTR name, IRDOFolder** folder) override {
        if (folder == nullptr) return E_POINTER;
        *folder = nullptr;
        std::u16string text(com::BstrView(name));
        ComPtr<IMAPIFolder> created;
        HRESULT hr =
            parent_->CreateFolder(FOLDER_GENERIC, text.data(), nullptr, nullptr, 0, created.Put());
        if (FAILED(hr)) return Fail(hr, u"The folder \"" + text + u"\" could not be created");
        return NewFolder(session_, created, folder);
    }
    // Every subfolder is opened and wrapped up front. The first failure stops the walk and fails
    // the whole call, so no partial enumerator is returned. A folder without subfolders gives an
    // empty enumerator.
    HRESULT get__NewEnum(IUnknown** enumerator) override {
        if (enumerator == nullptr) return E_POINTER;
        RowsPtr rows;
        HRESULT hr = SubfolderRows(parent_.Get(), &rows);
        std::vector<com::Variant> items;
        for (ULONG i = 0; SUCCEEDED(hr) && i < rows->cRows; ++i) {
            ComPtr<IMAPIFolder> opened;
            ComPtr<IRDOFolder> folder;
            hr = OpenFolderById(session_, RowId(rows->aRow[i]), &opened);
            if (SUCCEEDED(hr)) hr = NewFolder(session_, opened, folder.Put());
            if (SUCCEEDED(hr)) items.emplace_back(static_cast<IDispatch*>(folder.Get()));
        }
        if (FAILED(hr)) return Fail(hr, u"The subfolders could not be listed");
        *enumerator = com::MakeObject<com::VariantEnumerator>(std::move(items)).Detach();
        return S_OK;
    }

  private:
    const SessionPtr session_;
    const ComPtr<IMAPIFolder> parent_;
};

// The items of a folder. The contents table is kept with its cursor, so reading the items in
// order moves one row each time instead of seeking from the start. The table follows the
// store's changes on the service's thread, a moment after they happen; Count opens it anew,
// so that a count (and the items read after it) includes what was just saved.
class RDOItems final : public com::ComObject<RDOItems, Dual<IRDOItems, &ItemsTable>>,
                       com::ModuleCounted {
  public:
    RDOItems(SessionPtr session, ComPtr<IMAPIFolder> folder)
        : ModuleCounted(Module()), session_(std::move(session)), folder_(std::move(folder)) {}

    HRESULT get_Count(LONG* count) override {
        if (count == nullptr) return E_POINTER;
        ULONG rows = 0;
        // Dropping the cached table makes OpenTable fetch a fresh one, so items saved since then
        // are counted. The new cursor is at row 0, which next_ records, so a following Item(1)
        // reads without seeking.
        table_.Reset();
        HRESULT hr = OpenTable();
        if (SUCCEEDED(hr)) hr = table_->GetRowCount(0, &rows);
        if (FAILED(hr)) return Fail(hr, u"The items could not be counted");
        *count = static_cast<LONG>(rows);
        return S_OK;
    }
    // After Item(k), the cursor sits on 0-based row k, which is exactly where Item(k+1) reads, so
    // no seek is needed; any other index seeks from the beginning. Example: after Count, Item(1)
    // reads row 0 and sets next_ to 1; Item(5) then seeks to row 4.
    HRESULT Item(LONG index, IRDOMail** item) override {
        if (item == nullptr) return E_POINTER;
        *item = nullptr;
        ULONG count = 0;
        HRESULT hr = OpenTable();
        // The row count is asked for again on each call to check the bounds.
        if (SUCCEEDED(hr)) hr = table_->GetRowCount(0, &count);
        if (SUCCEEDED(hr) && (index < 1 || static_cast<ULONG>(index) > count))
            hr = com::DISP_E_BADINDEX;
        if (SUCCEEDED(hr) && static_cast<LONG>(next_) != index - 1) {
            LONG sought = 0;
            hr = table_->SeekRow(BOOKMARK_BEGINNING, index - 1, &sought);
        }
        SRowSet* raw = nullptr;
        if (SUCCEEDED(hr)) hr = table_->QueryRows(1, 0, &raw);
        RowsPtr rows(raw);
        // A query that returns no row, for instance because rows vanished after the count, is
        // reported as a bad index.
        if (SUCCEEDED(hr) && (raw == nullptr || raw->cRows != 1)) hr = com::DISP_E_BADINDEX;
        // After any failure the cursor position is unknown, so kUnknown forces the next call to
        // seek.
        next_ = SUCCEEDED(hr) ? static_cast<ULONG>(index) : kUnknown;
        if (FAILED(hr)) return Fail(hr, u"No item at that position");
        // Column 0 is PR_ENTRYID, the only column OpenTable sets.
        const SPropValue& id = raw->aRow[0].lpProps[0];
        ComPtr<IUnknown> object;
        ULONG type = 0;
        // Opened with MAPI_MODIFY, so the item can be changed and saved through the object
        // returned.
        hr = folder_->OpenEntry(id.Value.bin.cb, reinterpret_cast<ENTRYID*>(id.Value.bin.lpb),
                                nullptr, MAPI_MODIFY, &type, object.Put());
        if (FAILED(hr)) return Fail(hr, u"The item could not be opened");
        return NewItem(session_, com::QueryTo<IMessage>(object.Get()), item);
    }
    // An omitted type arrives as VT_ERROR or VT_EMPTY and keeps the folder's own type. Any other
    // value is converted to an integer, and a type not in kItemClasses gives E_INVALIDARG.
    // Example: type 1 in a contacts folder creates an item of class IPM.Appointment.
    HRESULT Add(VARIANT type, IRDOMail** item) override {
        if (item == nullptr) return E_POINTER;
        *item = nullptr;
        LONG kind = ItemTypeOfFolder(folder_.Get());
        com::Variant number;
        if (type.vt != com::VT_ERROR && type.vt != com::VT_EMPTY) {
            if (FAILED(com::VariantChangeType(number.ptr(), &type, 0, com::VT_I4)))
                return com::DISP_E_TYPEMISMATCH;
            kind = number.get().lVal;
        }
        const ItemClass* itemClass = nullptr;
        for (const ItemClass& c : kItemClasses)
            if (c.type == kind) itemClass = &c;
        if (itemClass == nullptr) return Fail(E_INVALIDARG, u"Unknown item type");
        ComPtr<IMessage> message;
        // The message is created but not saved; only its class is set here.
        HRESULT hr = folder_->CreateMessage(nullptr, 0, message.Put());
        if (SUCCEEDED(hr))
            hr = SetProperty(message.Get(),
                             {PR_MESSAGE_CLASS_W, std::u16string(itemClass->messageClass)});
        if (FAILED(hr)) return Fail(hr, u"The item could not be created");
        return NewItem(session_, message, item);
    }

  private:
    // Read as a LONG this is -1, which index - 1 cannot equal once the bounds check has passed, so
    // Item always seeks.
    static constexpr ULONG kUnknown = ~0u;
    // Opens a table only when none is held. A fresh table's cursor is at the beginning, hence
    // next_ = 0. If setting the columns fails, the table is dropped so that the next call tries
    // again.
    HRESULT OpenTable() {
        if (table_) return S_OK;
        HRESULT hr = folder_->GetContentsTable(0, table_.Put());
        SizedSPropTagArray<1> columns{1, {PR_ENTRYID}};
        if (SUCCEEDED(hr)) hr = table_->SetColumns(columns.get(), 0);
        if (FAILED(hr)) table_.Reset();
        next_ = 0;
        return hr;
    }

    const SessionPtr session_;
    const ComPtr<IMAPIFolder> folder_;
    ComPtr<IMAPITable> table_;
    ULONG next_ = kUnknown;  // the row the table's cursor is on (0-based)
};

}  // namespace

// A null folder gives MAPI_E_NOT_FOUND and leaves *out untouched.
HRESULT NewFolder(const SessionPtr& session, ComPtr<IMAPIFolder> folder, IRDOFolder** out) {
    if (!folder) return MAPI_E_NOT_FOUND;
    *out = com::MakeObject<RDOFolder>(session, std::move(folder)).Detach();
    return S_OK;
}

HRESULT NewFolders(const SessionPtr& session, ComPtr<IMAPIFolder> parent, IRDOFolders** out) {
    *out = com::MakeObject<RDOFolders>(session, std::move(parent)).Detach();
    return S_OK;
}

HRESULT NewItems(const SessionPtr& session, ComPtr<IMAPIFolder> folder, IRDOItems** out) {
    *out = com::MakeObject<RDOItems>(session, std::move(folder)).Detach();
    return S_OK;
}

// After the leading two backslashes, the first part names the store, looked up through the Stores
// collection. Each further part names one subfolder level below the store's root folder. Example:
// "\\Mailbox\Inbox\Sub" gives the parts Mailbox, Inbox and Sub.
HRESULT FolderFromPath(const SessionPtr& session, std::u16string_view path,
                       ComPtr<IMAPIFolder>* folder) {
    if (!session->mapi) return MAPI_E_NOT_INITIALIZED;
    if (path.substr(0, 2) != u"\\\\") return MAPI_E_NOT_FOUND;
    std::vector<std::u16string_view> parts;
    // The `<=` also yields the empty part after a trailing backslash. Example: "\\S\" gives "S"
    // and "", and the empty part is dropped just below.
    for (size_t at = 2; at <= path.size();) {
        size_t end = std::min(path.find(u'\\', at), path.size());
        parts.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    if (!parts.empty() && parts.back().empty()) parts.pop_back();  // a trailing backslash
    // A bare "\\", or a path whose store part is empty, is not found.
    if (parts.empty() || parts.front().empty()) return MAPI_E_NOT_FOUND;
    ComPtr<IRDOStores> stores;
    ComPtr<IRDOStore> store;
    ComPtr<IRDOFolder> root;
    HRESULT hr = NewStores(session, stores.Put());
    com::Variant storeName(parts.front());
    // A VT_BSTR index makes Stores.Item look the store up by name.
    if (SUCCEEDED(hr)) hr = stores->Item(storeName.get(), store.Put());
    if (SUCCEEDED(hr)) hr = store->get_RootFolder(root.Put());
    com::Bstr rootId;
    if (SUCCEEDED(hr)) hr = root->get_EntryID(rootId.Put());
    auto id = BytesOfHex(rootId.get());
    ComPtr<IMAPIFolder> at;
    if (SUCCEEDED(hr)) hr = id ? OpenFolderById(session, *id, &at) : MAPI_E_NOT_FOUND;
    for (size_t i = 1; SUCCEEDED(hr) && i < parts.size(); ++i) {
        ComPtr<IMAPIFolder> below;
        hr = FindSubfolder(session, at.Get(), parts[i], &below);
        at = below;
    }
    // An index error from the store lookup is reported as MAPI_E_NOT_FOUND, the same code a
    // missing folder gives.
    if (FAILED(hr)) return hr == com::DISP_E_BADINDEX ? MAPI_E_NOT_FOUND : hr;
    *folder = at;
    return S_OK;
}

}  // namespace rdo
