// Items in packages: the persisted property block ("Contents"), the item storage with its
// message in "MAPI_DATA", item files, and the byte-stream form of a message.
#include <cstring>

#include "com/safearray.h"
#include "item.h"
#include "library_db.h"
#include "mapi/entryid.h"
#include "mapi/memory.h"
#include "mapi/util.h"
#include "property_block.h"
#include "session.h"
#include "storage/storage.h"
#include "trace_log.h"

namespace korrel {

using com::FAILED;
using com::S_OK;
using com::SUCCEEDED;

namespace {

constexpr com::DWORD kCreate = com::STGM_CREATE | com::STGM_READWRITE | com::STGM_SHARE_EXCLUSIVE;
constexpr com::DWORD kOpen = com::STGM_READWRITE | com::STGM_SHARE_EXCLUSIVE;
constexpr com::DWORD kRead = com::STGM_READ | com::STGM_SHARE_EXCLUSIVE;
// What one element costs in a compound file's directory.
constexpr std::uint64_t kDirectoryEntrySize = 128;
// How deep the storages of a received message may nest: each embedded message is an
// attachment's storage holding the message's storage, and a message's attachments and
// recipients are storages of their own, so two storage levels per embedded message and one
// below the deepest.
constexpr int kMaxStorageDepth = 2 * mapi::kMostEmbeddedMessages + 1;

constexpr const char* kReadForLoad =
    "\n\t\tSELECT EntryID, StoreID, LastModified FROM tblItem WHERE ID=?\n\t";

// An IMessage session on the default allocator, closed when it goes unless kept.
struct MessageSessionOwner {
    mapi::MessageSession* session = nullptr;
    ~MessageSessionOwner() {
        if (session) mapi::CloseIMsgSession(session);
    }
    HRESULT Open() { return mapi::OpenIMsgSession(mapi::MAPIGetDefaultMalloc(), 0, &session); }
    mapi::MessageSession* Release() { return std::exchange(session, nullptr); }
};

HRESULT OpenMessageOn(mapi::MessageSession* session, com::IStorage* storage,
                      mapi::IMessage** message) {
    return mapi::OpenIMsgOnIStg(session, mapi::MAPIAllocateBuffer, mapi::MAPIAllocateMore,
                                mapi::MAPIFreeBuffer, mapi::MAPIGetDefaultMalloc(), nullptr,
                                storage, nullptr, 0, 0, message);
}

// A compound file in memory.
HRESULT MemoryStorage(com::ComPtr<com::ILockBytes>* bytes, com::ComPtr<com::IStorage>* storage) {
    HRESULT hr = storage::CreateILockBytesOnHGlobal(nullptr, com::TRUE, bytes->Put());
    if (SUCCEEDED(hr))
        hr = storage::StgCreateDocfileOnILockBytes(bytes->Get(), kCreate, 0, storage->Put());
    return hr;
}

bool HasStream(com::IStorage* storage, const char16_t* name) {
    com::ComPtr<com::IStream> stream;
    return SUCCEEDED(storage->OpenStream(name, nullptr, kRead, 0, stream.Put()));
}

// Adds what the elements of `storage` declare (stream sizes and directory entries) to
// `total`, and stops with STG_E_DOCFILECORRUPT once it passes `limit`.
// `depth` counts storage levels below the message's own storage; `messages` the embedded
// messages on the way, limited as the message reader limits them.
HRESULT AddDeclaredSize(com::IStorage* storage, int depth, int messages, std::uint64_t limit,
                        std::uint64_t* total) {
    if (depth > kMaxStorageDepth || messages > mapi::kMostEmbeddedMessages)
        return com::STG_E_DOCFILECORRUPT;
    com::ComPtr<com::IEnumSTATSTG> elements;
    HRESULT hr = storage->EnumElements(0, nullptr, 0, elements.Put());
    if (FAILED(hr)) return hr;
    com::STATSTG stat{};
    while ((hr = elements->Next(1, &stat, nullptr)) == S_OK) {
        const std::u16string name = stat.pwcsName ? stat.pwcsName : u"";
        com::CoTaskMemFree(stat.pwcsName);
        *total += kDirectoryEntrySize + (stat.type == com::STGTY_STREAM ? stat.cbSize : 0);
        if (*total > limit) return com::STG_E_DOCFILECORRUPT;
        if (stat.type != com::STGTY_STORAGE) continue;
        com::ComPtr<com::IStorage> sub;
        hr = storage->OpenStorage(name.c_str(), nullptr, kRead, nullptr, 0, sub.Put());
        const bool message = name == mapi::kEmbeddedMessageStorage;
        if (SUCCEEDED(hr))
            hr = AddDeclaredSize(sub.Get(), depth + 1, messages + (message ? 1 : 0), limit, total);
        if (FAILED(hr)) return hr;
    }
    return FAILED(hr) ? hr : S_OK;
}

}  // namespace

// A received message is copied into memory whole: what its elements declare may not exceed
// the package file it came in, whatever the file's chains claim.
HRESULT Item::CheckMessageSize(com::IStorage* data, std::uint64_t packageSize) {
    std::uint64_t total = 0;
    return AddDeclaredSize(data, 0, 0, packageSize, &total);
}

// The persisted property block --------------------------------------------------------------

HRESULT Item::Save(com::IStream* stream, com::BOOL) {
    if (stream == nullptr) return com::E_POINTER;
    PropertyBlockWriter block;
    block.String(id_);
    block.String(folderId_);
    block.String(customInfo_);
    block.Long(action_);
    return block.WriteTo(stream);
}

HRESULT Item::Load(com::IStream* stream) {
    if (stream == nullptr) return com::E_POINTER;
    PropertyBlockReader block(stream);
    std::int32_t action = 0;
    HRESULT hr = block.Begin();
    if (SUCCEEDED(hr)) hr = block.String(&id_);
    if (SUCCEEDED(hr)) hr = block.String(&folderId_);
    if (SUCCEEDED(hr)) hr = block.String(&customInfo_);
    if (SUCCEEDED(hr)) hr = block.Long(&action);
    if (SUCCEEDED(hr)) hr = block.End();
    if (SUCCEEDED(hr)) action_ = static_cast<korrel3::kr_Action>(action);
    return hr;
}

HRESULT Item::GetSizeMax(std::uint64_t* size) {
    if (size == nullptr) return com::E_POINTER;
    PropertyBlockWriter block;
    block.String(id_);
    block.String(folderId_);
    block.String(customInfo_);
    block.Long(action_);
    *size = block.bytes().size();
    return S_OK;
}

// Item storages -----------------------------------------------------------------------------

namespace {

// A tag of the exclusion list. Clients whose integers are signed pass tags of 0x8000 and above
// as negative Longs: a Long's bits are the tag; other values convert, or leave 0.
mapi::ULONG ExcludedTag(const com::Variant& element) {
    const com::VARIANT& value = element.get();
    if (value.vt == com::VT_I4) return static_cast<mapi::ULONG>(value.lVal);
    if (value.vt == (com::VT_I4 | com::VT_BYREF) && value.plVal != nullptr)
        return static_cast<mapi::ULONG>(*value.plVal);
    com::Variant converted = element;
    return SUCCEEDED(converted.ChangeType(com::VT_UI4)) ? converted.get().ulVal : 0;
}

}  // namespace

mapi::MapiPtr<mapi::SPropTagArray> Item::ExclusionList() const {
    com::LONG lower = 0, upper = -1;
    com::SafeArrayGetLBound(excluded_, 1, &lower);
    com::SafeArrayGetUBound(excluded_, 1, &upper);
    if (upper < lower) return nullptr;
    const auto count = static_cast<mapi::ULONG>(upper - lower + 1);
    void* buffer = nullptr;
    if (mapi::MAPIAllocateBuffer(static_cast<mapi::ULONG>(mapi::CbNewSPropTagArray(count)),
                                 &buffer) != S_OK)
        return nullptr;
    mapi::MapiPtr<mapi::SPropTagArray> list(static_cast<mapi::SPropTagArray*>(buffer));
    list->cValues = count;
    for (mapi::ULONG i = 0; i < count; ++i) {
        com::Variant element;
        com::LONG index = lower + static_cast<com::LONG>(i);
        com::SafeArrayGetElement(excluded_, &index, element.Put());
        list->aulPropTag[i] = ExcludedTag(element);
    }
    return list;
}

// The full copy of a package: everything but the exclusions, unread.
namespace {

bool Excluded(const mapi::SPropTagArray* exclusions, mapi::ULONG tag) {
    for (mapi::ULONG i = 0; exclusions != nullptr && i < exclusions->cValues; ++i)
        if (exclusions->aulPropTag[i] == tag) return true;
    return false;
}

// A store keeps a message's modification time itself, so a copy does not take it along; the
// copy in a package carries it all the same, as an item file saved from a mail program does:
// the receiving side tells from it how old the version is.
HRESULT CarryModificationTime(mapi::IMessage* source, mapi::IMessage* target,
                              const mapi::SPropTagArray* exclusions) {
    if (Excluded(exclusions, mapi::PR_LAST_MODIFICATION_TIME)) return S_OK;
    mapi::SPropValue* raw = nullptr;
    HRESULT hr = mapi::HrGetOneProp(source, mapi::PR_LAST_MODIFICATION_TIME, &raw);
    mapi::MapiPtr<mapi::SPropValue> value(raw);
    if (FAILED(hr) || value->ulPropTag != mapi::PR_LAST_MODIFICATION_TIME) return S_OK;
    return target->SetProps(1, value.get(), nullptr);
}

}  // namespace

HRESULT Item::CopyMessageInto(mapi::IMessage* target) const {
    mapi::MapiPtr<mapi::SPropTagArray> exclusions = ExclusionList();
    HRESULT hr = raw_->CopyTo(0, nullptr, exclusions.get(), 0, nullptr, &mapi::IMessage::kIid,
                              target, mapi::MAPI_DIALOG, nullptr);
    if (SUCCEEDED(hr)) hr = CarryModificationTime(raw_.Get(), target, exclusions.get());
    if (SUCCEEDED(hr)) hr = target->SetReadFlag(mapi::CLEAR_READ_FLAG);
    if (SUCCEEDED(hr)) hr = target->SaveChanges(mapi::KEEP_OPEN_READWRITE);
    return hr;
}

// An item storage written again keeps its earlier copy until the new one is whole: the new
// message and block are written beside it under names that no reader opens, and take the
// places of "MAPI_DATA" and "Contents" only once both are written. Taking the places renames
// and removes directory entries, which writes nothing to the file before its holder commits;
// a save that fails removes what it wrote and leaves the earlier copy as it was. An item
// storage that holds nothing (a new element, as OpenItem gives) takes the copy under the
// final names at once; a save that fails there leaves it empty again.
namespace {

constexpr const char16_t* kMessageElement = u"MAPI_DATA";
constexpr const char16_t* kContentsElement = u"Contents";
constexpr const char16_t* kNewMessage = u"MAPI_DATA.new";
constexpr const char16_t* kNewContents = u"Contents.new";

HRESULT DestroyIfThere(com::IStorage* storage, const char16_t* name) {
    const HRESULT hr = storage->DestroyElement(name);
    return hr == com::STG_E_FILENOTFOUND ? S_OK : hr;
}

// The element written as `written` takes the place of `name`.
HRESULT PutInPlace(com::IStorage* storage, const char16_t* written, const char16_t* name) {
    const HRESULT hr = DestroyIfThere(storage, name);
    return FAILED(hr) ? hr : storage->RenameElement(written, name);
}

void DiscardCopy(com::IStorage* storage, const char16_t* message, const char16_t* contents) {
    storage->DestroyElement(message);
    storage->DestroyElement(contents);
}

// Whether the storage holds no element (a failure to tell counts as holding some).
bool HoldsNothing(com::IStorage* storage) {
    com::ComPtr<com::IEnumSTATSTG> elements;
    if (FAILED(storage->EnumElements(0, nullptr, 0, elements.Put()))) return false;
    com::STATSTG stat{};
    const HRESULT hr = elements->Next(1, &stat, nullptr);
    if (hr == S_OK) com::CoTaskMemFree(stat.pwcsName);
    return hr == com::S_FALSE;
}

}  // namespace

// The message is written straight into the package without committing the storage there
// (the holder of the file commits once, with everything else of the item).
HRESULT Item::SaveMessageInto(com::IStorage* storage, const char16_t* name) {
    MessageSessionOwner session;
    HRESULT hr = session.Open();
    if (FAILED(hr)) return TraceFailure("CItem::Save", 3, hr);
    com::ComPtr<com::IStorage> data;
    hr = storage->CreateStorage(name, kCreate, 0, 0, data.Put());
    if (FAILED(hr)) return TraceFailure("CItem::Save", 2, hr);
    com::ComPtr<mapi::IMessage> message;
    hr = mapi::OpenIMsgOnIStg(session.session, mapi::MAPIAllocateBuffer, mapi::MAPIAllocateMore,
                              mapi::MAPIFreeBuffer, mapi::MAPIGetDefaultMalloc(), nullptr,
                              data.Get(), nullptr, 0, mapi::IMSG_NO_ISTG_COMMIT, message.Put());
    if (SUCCEEDED(hr)) hr = CopyMessageInto(message.Get());
    if (FAILED(hr)) return TraceFailure("CItem::Save", 4, hr);
    return S_OK;
}

HRESULT Item::SaveCopy(com::IStorage* storage, const char16_t* message, const char16_t* contents) {
    if (raw_) {
        const HRESULT hr = SaveMessageInto(storage, message);
        if (FAILED(hr)) return hr;
    }
    com::ComPtr<com::IStream> block;
    HRESULT hr = storage->CreateStream(contents, kCreate, 0, 0, block.Put());
    if (SUCCEEDED(hr)) hr = Save(block.Get(), com::TRUE);
    if (FAILED(hr)) return TraceFailure("CItem::Save", 8, hr);
    return S_OK;
}

HRESULT Item::Save(com::IStorage* storage, com::BOOL) {
    if (storage == nullptr) return com::E_POINTER;
    if (HoldsNothing(storage)) {
        const HRESULT hr = SaveCopy(storage, kMessageElement, kContentsElement);
        if (FAILED(hr)) DiscardCopy(storage, kMessageElement, kContentsElement);
        return hr;
    }
    HRESULT hr = SaveCopy(storage, kNewMessage, kNewContents);
    if (SUCCEEDED(hr)) {
        // Without a message, a message saved before goes.
        hr = raw_ ? PutInPlace(storage, kNewMessage, kMessageElement)
                  : DestroyIfThere(storage, kMessageElement);
        if (SUCCEEDED(hr)) hr = PutInPlace(storage, kNewContents, kContentsElement);
        if (FAILED(hr)) TraceFailure("CItem::Save", 9, hr);
    }
    if (FAILED(hr)) DiscardCopy(storage, kNewMessage, kNewContents);
    return hr;
}

HRESULT Item::SaveIntoStorage(com::IStorage* storage) {
    HRESULT hr = Save(storage, com::TRUE);
    if (FAILED(hr)) TraceFailure("CItem::Send", 1, hr);
    return hr;
}

HRESULT Item::Load(com::IStorage* storage) {
    if (storage == nullptr) return com::E_POINTER;
    com::ComPtr<com::IStream> contents;
    HRESULT hr = storage->OpenStream(u"Contents", nullptr,
                                     com::STGM_READ | com::STGM_SHARE_EXCLUSIVE, 0, contents.Put());
    return SUCCEEDED(hr) ? Load(contents.Get()) : hr;
}

// The ID's row: S_OK with the local copy's identifiers, S_FALSE when the ID is not known
// here, an error when the database could not tell (the item must not then look new).
HRESULT Item::LocalCopyOf(db::oledb::Session* database, com::Bstr* entryId, com::Bstr* storeId) {
    std::unique_ptr<db::oledb::Command> select;
    std::unique_ptr<db::oledb::Rowset> rows;
    long ignored = 0;
    HRESULT hr = database->Prepare(kReadForLoad, &select);
    if (SUCCEEDED(hr)) hr = select->SetString(1, id_.utf8(), kItemIdSize);
    if (SUCCEEDED(hr)) hr = select->Execute(&ignored, &rows);
    if (SUCCEEDED(hr)) hr = rows->MoveNext();
    if (hr != S_OK) return FAILED(hr) ? hr : com::S_FALSE;
    std::string entry, store;
    bool isNull = false;
    hr = rows->GetString(0, kEntryIdSize + 1, &entry, &isNull);
    if (SUCCEEDED(hr)) hr = rows->GetString(1, kStoreIdSize + 1, &store, &isNull);
    if (FAILED(hr)) return hr;
    *entryId = com::Bstr(entry);
    *storeId = com::Bstr(store);
    return S_OK;
}

bool Item::SameStore(const com::Bstr& one, const com::Bstr& other) const {
    const auto first = mapi::BinFromHex(one.utf8());
    const auto second = mapi::BinFromHex(other.utf8());
    if (!first || !second || first->empty() || second->empty() || !session_) return false;
    mapi::ULONG same = 0;
    HRESULT hr = session_->mapiSession()->CompareEntryIDs(
        static_cast<mapi::ULONG>(first->size()),
        reinterpret_cast<mapi::ENTRYID*>(const_cast<mapi::BYTE*>(first->data())),
        static_cast<mapi::ULONG>(second->size()),
        reinterpret_cast<mapi::ENTRYID*>(const_cast<mapi::BYTE*>(second->data())), 0, &same);
    return SUCCEEDED(hr) && same != 0;
}

namespace {

// Validates a registered folder (opens its store and the folder) unless it validated under
// the same identifiers before in the pass; a folder that fails is tried again by the next item.
HRESULT ValidateOnce(korrel3::IFolder* folder, const com::Bstr& entryId, const com::Bstr& storeId,
                     Item::ValidatedFolders* validated) {
    if (validated == nullptr) return folder->Validate();
    std::u16string key(entryId.view());
    key += u'\n';
    key += storeId.view();
    if (validated->count(key) != 0) return S_OK;
    HRESULT hr = folder->Validate();
    if (SUCCEEDED(hr)) validated->insert(std::move(key));
    return hr;
}

}  // namespace

HRESULT Item::Load(com::IStorage* storage, db::oledb::Session* database, std::uint64_t packageSize,
                   ValidatedFolders* validated) {
    HRESULT hr = Load(storage);
    if (FAILED(hr)) return TraceFailure("CItem::Load", 1, hr);
    // The local shared folder the item belongs to.
    com::ComPtr<korrel3::IFolders> folders;
    com::ComPtr<korrel3::IFolder> folder;
    hr = session_ ? session_->get_Folders(folders.Put()) : session_.missing();
    if (SUCCEEDED(hr))
        hr = folders->Find(com::Variant(folderId_.view()).get(), com::Variant::Missing().get(),
                           com::Variant::Missing().get(), folder.Put());
    com::Bstr folderEntryId, folderStoreId;
    if (SUCCEEDED(hr)) hr = folder->get_EntryID(folderEntryId.Put());
    if (SUCCEEDED(hr)) hr = folder->get_StoreID(folderStoreId.Put());
    if (SUCCEEDED(hr)) hr = ValidateOnce(folder.Get(), folderEntryId, folderStoreId, validated);
    if (FAILED(hr)) return TraceFailure("CItem::Load", 2, hr);
    parentEntryId_ = folderEntryId;
    storeId_ = folderStoreId;
    // A known item keeps its local copy.
    com::Bstr localEntryId, localStoreId;
    hr = LocalCopyOf(database, &localEntryId, &localStoreId);
    if (FAILED(hr)) return TraceFailure("CItem::Load", 3, hr);
    if (hr == S_OK) {
        // Only a message of the item's own folder may be written: a row that names another
        // store fails the item (the folder is checked when the message is opened).
        if (!SameStore(localStoreId, folderStoreId))
            return TraceFailure("CItem::Load", 4, com::E_ACCESSDENIED);
        entryId_ = localEntryId;
        storeId_ = localStoreId;
    }
    ReleaseMessage();
    // Only a missing "MAPI_DATA" means that no message travels (a deletion); an element that
    // is there and does not open is damage, never a reason to delete the local copy.
    com::ComPtr<com::IStorage> data;
    hr = storage->OpenStorage(u"MAPI_DATA", nullptr, kRead, nullptr, 0, data.Put());
    if (hr == com::STG_E_FILENOTFOUND && !HasStream(storage, u"MAPI_DATA")) return S_OK;
    if (SUCCEEDED(hr)) hr = CheckMessageSize(data.Get(), packageSize);
    if (FAILED(hr))
        return TraceFailure("CItem::Load", 5,
                            hr == com::STG_E_FILENOTFOUND ? com::STG_E_DOCFILECORRUPT : hr);
    auto backing = std::make_unique<MessageBacking>();
    hr = MemoryStorage(&backing->bytes, &backing->storage);
    if (SUCCEEDED(hr)) hr = data->CopyTo(0, nullptr, nullptr, backing->storage.Get());
    if (FAILED(hr)) return TraceFailure("CItem::Load", 6, hr);
    hr = HoldMessageOn(std::move(backing));
    if (FAILED(hr)) return TraceFailure("CItem::Load", 7, hr);
    return S_OK;
}

// Opens the message on the backing's storage in a message session of its own and holds it.
HRESULT Item::HoldMessageOn(std::unique_ptr<MessageBacking> backing) {
    MessageSessionOwner session;
    HRESULT hr = session.Open();
    if (SUCCEEDED(hr))
        hr = OpenMessageOn(session.session, backing->storage.Get(), backing->message.Put());
    if (FAILED(hr)) return hr;
    backing->session = session.Release();
    raw_ = backing->message;
    backing_ = std::move(backing);
    return S_OK;
}

// Item files and byte streams ---------------------------------------------------------------

HRESULT Item::SaveToFile(com::BSTR fileName) {
    const std::string path = com::Utf16ToUtf8(com::BstrView(fileName));
    com::ComPtr<com::IStorage> file;
    HRESULT hr = storage::StgCreateDocfile(path.c_str(), kCreate, 0, file.Put());
    com::ComPtr<com::ILockBytes> bytes;
    com::ComPtr<com::IStorage> memory;
    if (SUCCEEDED(hr)) hr = MemoryStorage(&bytes, &memory);
    if (SUCCEEDED(hr)) hr = Save(memory.Get(), com::TRUE);
    if (SUCCEEDED(hr)) hr = memory->CopyTo(0, nullptr, nullptr, file.Get());
    if (SUCCEEDED(hr)) hr = file->Commit(com::STGC_DEFAULT);
    if (FAILED(hr)) return TraceFailure("CItem::SaveToFile", 1, hr);
    return S_OK;
}

HRESULT Item::get_Stream(com::VARIANT* result) {
    if (result == nullptr) return com::E_POINTER;
    com::VariantInit(result);
    if (!raw_) {
        result->vt = com::VT_ERROR;
        result->scode = com::MAPI_E_NOT_FOUND;  // no message to carry
        return S_OK;
    }
    com::ComPtr<com::ILockBytes> bytes;
    com::ComPtr<com::IStorage> root;
    com::ComPtr<mapi::IMessage> message;
    HRESULT hr = MemoryStorage(&bytes, &root);
    if (SUCCEEDED(hr)) hr = OpenMessageOn(nullptr, root.Get(), message.Put());
    if (SUCCEEDED(hr)) hr = CopyMessageInto(message.Get());
    message.Reset();
    std::vector<com::BYTE> image;
    if (SUCCEEDED(hr)) hr = storage::ReadAllBytes(bytes.Get(), &image);
    if (FAILED(hr)) return TraceFailure("CItem::get_Stream", 1, hr);
    com::SAFEARRAYBOUND bound{static_cast<com::ULONG>(image.size()), 0};
    com::SAFEARRAY* array = com::SafeArrayCreate(com::VT_UI1, 1, &bound);
    if (array == nullptr) return TraceFailure("CItem::get_Stream", 2, com::E_OUTOFMEMORY);
    if (!image.empty()) std::memcpy(array->pvData, image.data(), image.size());
    result->vt = com::VT_ARRAY | com::VT_UI1;
    result->parray = array;
    return S_OK;
}

HRESULT Item::put_Stream(com::VARIANT value) {
    ReleaseMessage();
    com::Variant copy;
    HRESULT hr = com::VariantCopyInd(copy.ptr(), &value);
    if (FAILED(hr)) return hr;
    if (copy.type() != (com::VT_ARRAY | com::VT_UI1) || copy.get().parray == nullptr)
        return com::E_INVALIDARG;
    com::SAFEARRAY* array = copy.get().parray;
    const com::ULONG size = array->rgsabound[0].cElements;
    if (size == 0) return S_OK;  // no message
    auto backing = std::make_unique<MessageBacking>();
    com::ULONG written = 0;
    hr = storage::CreateILockBytesOnHGlobal(nullptr, com::TRUE, backing->bytes.Put());
    if (SUCCEEDED(hr)) hr = backing->bytes->WriteAt(0, array->pvData, size, &written);
    if (SUCCEEDED(hr))
        hr = storage::StgOpenStorageOnILockBytes(backing->bytes.Get(), nullptr, kOpen, nullptr, 0,
                                                 backing->storage.Put());
    if (SUCCEEDED(hr)) hr = HoldMessageOn(std::move(backing));
    if (FAILED(hr)) return TraceFailure("CItem::put_Stream", 1, hr);
    return S_OK;
}

}  // namespace korrel
