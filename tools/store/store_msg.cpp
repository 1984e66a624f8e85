// store dump / export / import: Outlook item files (.msg). A file is opened as a message on a
// storage; export and import copy between it and a store message with CopyTo, so recipients,
// attachments, embedded messages and named properties travel.
#include <cstdio>
#include <string>
#include <vector>

#include "com/bstr.h"
#include "mapi/entryid.h"
#include "mapi/imessage.h"
#include "mapi/session.h"
#include "mapi/table_view.h"
#include "mapi/util.h"
#include "property_names.h"
#include "storage/storage.h"
#include "store_model.h"

namespace storetool {

namespace {

// Reads, exports and imports item files kept as compound storage. OpenMessageFile creates or opens
// the storage according to the mode's STGM_CREATE bit and wraps it with OpenIMsgOnIStg as an
// IMessage. DumpMessageFile walks that message with PrintMessage and names its named properties
// through MessageNames. ExportMessage and ImportMessage locate the store object through the store
// file, log on a MAPI session, open the object by entry identifier and move everything with
// CopyMessage. Both bracket the session work between MAPIInitialize and MAPIUninitialize, and keep
// the COM objects in an inner block so they are released before uninitializing.
constexpr DWORD kReadMode = com::STGM_READ | com::STGM_SHARE_DENY_WRITE;
// Export replaces any file already at the path (STGM_CREATE) and holds it exclusively while
// writing, whereas reading only denies others write access.
constexpr DWORD kCreateMode = com::STGM_CREATE | com::STGM_READWRITE | com::STGM_SHARE_EXCLUSIVE;

// The storage is returned beside the message, and callers keep both in the same scope. When the
// storage step fails, its code is returned and `message` is not touched.
HRESULT OpenMessageFile(const std::string& path, DWORD mode, ComPtr<com::IStorage>* storage,
                        ComPtr<IMessage>* message) {
    HRESULT hr =
        (mode & com::STGM_CREATE)
            ? storage::StgCreateDocfile(path.c_str(), mode, 0, storage->Put())
            : storage::StgOpenStorage(path.c_str(), nullptr, mode, nullptr, 0, storage->Put());
    if (FAILED(hr)) return hr;
    return OpenIMsgOnIStg(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                          MAPIGetDefaultMalloc(), nullptr, storage->Get(), nullptr, 0, 0,
                          message->Put());
}

// Takes every property GetProps yields for a null tag list. A value FromSPropValue cannot convert
// is skipped, and a failed GetProps gives an empty list, so a dump prints nothing for that object
// instead of stopping.
std::vector<Property> PropertiesOf(IMAPIProp* object) {
    std::vector<Property> props;
    ULONG count = 0;
    SPropValue* values = nullptr;
    if (FAILED(object->GetProps(nullptr, 0, &count, &values))) return props;
    for (ULONG i = 0; i < count; ++i) {
        Property p;
        if (SUCCEEDED(Property::FromSPropValue(values[i], &p))) props.push_back(std::move(p));
    }
    MAPIFreeBuffer(values);
    return props;
}

// Reads the whole table with HrQueryAllRows, and a failed query gives no rows. PT_ERROR cells are
// dropped, so rows can differ in length and callers look values up with FindProperty rather than
// by column position.
std::vector<std::vector<Property>> RowsOf(IMAPITable* table) {
    std::vector<std::vector<Property>> rows;
    SRowSet* set = nullptr;
    if (FAILED(HrQueryAllRows(table, nullptr, nullptr, nullptr, 0, &set))) return rows;
    for (ULONG i = 0; i < set->cRows; ++i) {
        std::vector<Property> row;
        for (ULONG j = 0; j < set->aRow[i].cValues; ++j) {
            Property p;
            if (SUCCEEDED(Property::FromSPropValue(set->aRow[i].lpProps[j], &p)) &&
                PROP_TYPE(p.tag) != PT_ERROR)
                row.push_back(std::move(p));
        }
        rows.push_back(std::move(row));
    }
    // FreeProws releases the row set together with every row's property array.
    FreeProws(set);
    return rows;
}

void PrintProperties(NameMap& names, const std::vector<Property>& props,
                     const std::string& indent) {
    for (const Property& p : props) {
        // Binary values over 64 bytes are shown only by size, for example a 300-byte value prints
        // as "(300 bytes)". Shorter ones and every other type go through ValueText.
        std::string value = PROP_TYPE(p.tag) == PT_BINARY && std::get<Binary>(p.value).size() > 64
                                ? "(" + std::to_string(std::get<Binary>(p.value).size()) + " bytes)"
                                : ValueText(p);
        // Tag names are padded to 64 columns so that the values line up.
        std::printf("%s%-64s %s\n", indent.c_str(), TagName(names, p.tag).c_str(), value.c_str());
    }
}

// Every property of the message, then of each recipient and attachment, and of embedded
// messages below their attachment.
void PrintMessage(NameMap& names, IMessage* message, const std::string& indent) {
    PrintProperties(names, PropertiesOf(message), indent);
    ComPtr<IMAPITable> table;
    // A message without a recipient table skips the recipients silently and goes on to the
    // attachments.
    if (SUCCEEDED(message->GetRecipientTable(0, table.Put()))) {
        auto rows = RowsOf(table.Get());
        for (size_t i = 0; i < rows.size(); ++i) {
            std::printf("%srecipient %zu\n", indent.c_str(), i);
            PrintProperties(names, rows[i], indent + "  ");
        }
    }
    // A message without an attachment table ends its dump here.
    if (FAILED(message->GetAttachmentTable(0, table.Put()))) return;
    for (const auto& row : RowsOf(table.Get())) {
        // A row without PR_ATTACH_NUM, or one that OpenAttach refuses, is skipped. The number both
        // opens the attachment and labels it in the output.
        const Property* number = FindProperty(row, PR_ATTACH_NUM);
        ComPtr<IAttach> attach;
        if (number == nullptr ||
            FAILED(message->OpenAttach(static_cast<ULONG>(std::get<std::int32_t>(number->value)),
                                       nullptr, 0, attach.Put())))
            continue;
        std::printf("%sattachment %d\n", indent.c_str(), std::get<std::int32_t>(number->value));
        PrintProperties(names, PropertiesOf(attach.Get()), indent + "  ");
        ComPtr<IUnknown> embedded;
        // Only an attachment whose data opens as an IMessage is printed as an embedded message. It
        // is dumped recursively, four spaces deeper, so nesting depth shows as indentation.
        if (SUCCEEDED(attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IidOf<IMessage>(), 0, 0,
                                           embedded.Put()))) {
            std::printf("%s  embedded message\n", indent.c_str());
            PrintMessage(names, static_cast<IMessage*>(embedded.Get()), indent + "    ");
        }
    }
}

// Names of the message's named properties, through its own GetNamesFromIDs.
class MessageNames final : public NameMap {
  public:
    // Keeps a plain pointer without taking a reference, so the MessageNames must not outlive the
    // message it reads from.
    explicit MessageNames(IMessage* message) : message_(message) {}
    // A dump only turns ids into names, so the reverse lookup is refused with MAPI_E_NO_SUPPORT.
    HRESULT IdFromName(const PropertyName&, bool, ULONG*) override { return MAPI_E_NO_SUPPORT; }
    HRESULT NameFromId(ULONG id, PropertyName* name) override {
        // A one-entry SPropTagArray built in place: the first ULONG is the count (1), the second
        // is the tag. PT_UNSPECIFIED is used because only the id matters for the lookup.
        ULONG tags[] = {1, PROP_TAG(PT_UNSPECIFIED, id)};
        auto* list = reinterpret_cast<SPropTagArray*>(tags);
        ULONG count = 0;
        MAPINAMEID** names = nullptr;
        HRESULT hr = message_->GetNamesFromIDs(&list, nullptr, 0, &count, &names);
        if (FAILED(hr)) return hr;
        // From here on the returned buffer is owned by MapiPtr and freed on every return path.
        MapiPtr<MAPINAMEID*> owned(names);
        // A count other than one, or a null entry, means the id has no name.
        if (count != 1 || names[0] == nullptr) return MAPI_E_NOT_FOUND;
        name->set = *names[0]->lpguid;
        name->kind = names[0]->ulKind;
        // MNID_ID names carry a number, and any other kind is read as a string name.
        if (name->kind == MNID_ID)
            name->id = names[0]->Kind.lID;
        else
            name->name = names[0]->Kind.lpwstrName;
        return S_OK;
    }

  private:
    IMessage* message_;
};

// Copies everything, with no exclusions, then saves the target so the copy persists while the
// target stays open for reading back properties such as PR_ENTRYID. A failed copy is returned
// without saving.
HRESULT CopyMessage(IMessage* from, IMessage* to) {
    HRESULT hr =
        from->CopyTo(0, nullptr, nullptr, 0, nullptr, &IidOf<IMessage>(), to, MAPI_DIALOG, nullptr);
    return SUCCEEDED(hr) ? to->SaveChanges(KEEP_OPEN_READWRITE) : hr;
}

}  // namespace

int DumpMessageFile(const std::string& path) {
    ComPtr<com::IStorage> storage;
    ComPtr<IMessage> message;
    HRESULT hr = OpenMessageFile(path, kReadMode, &storage, &message);
    if (FAILED(hr)) return Fail(path, hr);
    MessageNames names(message.Get());
    PrintMessage(names, message.Get(), "");
    return 0;
}

int ExportMessage(const std::vector<OpenStore>& stores, const std::string& profile,
                  const std::string& item, const std::string& path) {
    const OpenStore* store = nullptr;
    StoreFile::Key key = 0;
    HRESULT hr = FindMessage(stores, item, &store, &key);
    if (FAILED(hr)) return Fail("item " + item, hr);
    // Starts as the file path, so a failure after the item opened names the file. It switches to
    // the item when logon or opening the item fails.
    std::string what = path;  // what a failure names: the item, else the file
    // The inner block below releases the session and every object before MAPIUninitialize runs.
    MAPIInitialize(nullptr);
    {
        ComPtr<IMAPISession> session;
        ComPtr<IUnknown> object;
        ComPtr<com::IStorage> storage;
        ComPtr<IMessage> file;
        hr = LogOn(profile, &session);
        if (SUCCEEDED(hr))
            hr = OpenByEntryId(session.Get(), store->file->EntryIdOf(ObjectKind::kMessage, key),
                               object.Put());
        // An object that is not an IMessage is reported as MAPI_E_NOT_FOUND.
        ComPtr<IMessage> source = QueryTo<IMessage>(object.Get());
        if (SUCCEEDED(hr) && !source) hr = MAPI_E_NOT_FOUND;
        if (FAILED(hr)) what = "item " + item;
        // The file is created only after the item has opened, so a missing item leaves no new file
        // behind.
        if (SUCCEEDED(hr)) hr = OpenMessageFile(path, kCreateMode, &storage, &file);
        if (SUCCEEDED(hr)) hr = CopyMessage(source.Get(), file.Get());
    }
    MAPIUninitialize();
    return FAILED(hr) ? Fail(what, hr) : 0;
}

int ImportMessage(const std::vector<OpenStore>& stores, const std::string& profile,
                  const std::string& folderPath, const std::string& path) {
    const OpenStore* store = nullptr;
    StoreFile::Key folderKey = 0;
    HRESULT hr = FindFolderByPath(stores, folderPath, &store, &folderKey);
    if (FAILED(hr)) return Fail(folderPath, hr);
    std::string id;
    MAPIInitialize(nullptr);
    {
        ComPtr<IMAPISession> session;
        ComPtr<IUnknown> object;
        ComPtr<com::IStorage> storage;
        ComPtr<IMessage> file, created;
        hr = OpenMessageFile(path, kReadMode, &storage, &file);
        // An unreadable file fails before any logon and names the file. MAPI is uninitialized here
        // because this path returns early.
        if (FAILED(hr)) {
            MAPIUninitialize();
            return Fail(path, hr);
        }
        hr = LogOn(profile, &session);
        if (SUCCEEDED(hr))
            hr =
                OpenByEntryId(session.Get(), store->file->EntryIdOf(ObjectKind::kFolder, folderKey),
                              object.Put());
        ComPtr<IMAPIFolder> folder = QueryTo<IMAPIFolder>(object.Get());
        if (SUCCEEDED(hr) && !folder) hr = MAPI_E_NOT_FOUND;
        // The new message is created in the folder and filled by CopyMessage, whose SaveChanges
        // makes it persist.
        if (SUCCEEDED(hr)) hr = folder->CreateMessage(nullptr, 0, created.Put());
        if (SUCCEEDED(hr)) hr = CopyMessage(file.Get(), created.Get());
        SPropValue* entry = nullptr;
        if (SUCCEEDED(hr)) hr = HrGetOneProp(created.Get(), PR_ENTRYID, &entry);
        // The entry identifier is printed in hex, the same form FindMessage takes, so an imported
        // item can be exported again by this output.
        if (SUCCEEDED(hr)) id = HexFromBin(entry->Value.bin.lpb, entry->Value.bin.cb);
        MAPIFreeBuffer(entry);
    }
    MAPIUninitialize();
    // Any failure after the file opened, including logon, names the folder path.
    if (FAILED(hr)) return Fail(folderPath, hr);
    std::printf("%s\n", id.c_str());
    return 0;
}

}  // namespace storetool
