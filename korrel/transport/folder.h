// Shared folders (coclasses Folders and Folder). A folder has a cross-user identity (ID, a
// GUID text) and a local place (EntryID, StoreID, upper-case hex). Registering it with the
// session's collection opens it, loads its hash database and attaches a table sink to its
// contents table; its description ("CustomInfo", "ID" as a property block in "Contents")
// travels in package files.
//
// Threads: the client's thread and the library's workers (notification batches, jobs) use
// the collection and its folders. The collection's `mutex_` guards its map and is held for
// a whole Add, so that a concurrent Add of the same folder or ID cannot slip in; a folder's
// `mutex_` guards its fields. Lock order: Folders, then Folder, then the session's locks.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "com/connection.h"
#include "com/objidl.h"
#include "korrel/dispatch_tables.h"
#include "mapi/mapiinterfaces.h"
#include "options.h"
#include "session_link.h"

namespace korrel {

using com::HRESULT;
class AdviseSink;
struct ResendRequest;

// A folder ID becomes part of a file name (its hash file): a non-empty text of at most 49
// characters, not "." or "..", without a path separator or control character.
bool IsUsableFolderId(std::u16string_view id);

class Folder final
    : public com::ComObject<Folder, korrel3::Dual<korrel3::IFolder>, com::IPersistStorage,
                            com::IPersistStreamInit, com::IConnectionPointContainer>,
      com::ModuleCounted {
  public:
    explicit Folder(com::ServerModule& module, Session2* session = nullptr);
    ~Folder() override;  // the table sink is taken off

    // What the collection does when it registers the folder (the ID already checked).
    void SetCheckedId(std::u16string id);
    HRESULT Register(const std::u16string& storeId, const std::u16string& entryId);
    std::u16string id() const;
    std::u16string entryId() const;
    std::u16string storeId() const;
    bool ignoresEvents() const;
    bool listening() const;

    // IFolder
    HRESULT get_EntryID(com::BSTR* result) override;
    HRESULT put_EntryID(com::BSTR value) override;
    HRESULT get_Raw(com::IUnknown** result) override;
    HRESULT get_CustomInfo(com::BSTR* result) override;
    HRESULT put_CustomInfo(com::BSTR value) override;
    HRESULT Resend(com::BSTR recipients, com::VARIANT jobId, com::VARIANT resendAll,
                   com::VARIANT progressBar) override;
    HRESULT get_StoreID(com::BSTR* result) override;
    HRESULT put_StoreID(com::BSTR value) override;
    HRESULT Send(com::VARIANT recipients) override;
    HRESULT get_ID(com::BSTR* result) override;
    HRESULT put_ID(com::BSTR value) override;
    HRESULT Validate() override;
    HRESULT CreateItem(com::VARIANT stream, com::VARIANT id, korrel3::IItem** result) override;
    HRESULT get_IgnoreEvents(com::VARIANT_BOOL* result) override;
    HRESULT put_IgnoreEvents(com::VARIANT_BOOL value) override;
    HRESULT get_Options(korrel3::IOptions** result) override;
    HRESULT OpenStore(com::ULONG flags, com::IUnknown** result) override;
    HRESULT ResendEx(com::BSTR recipients, korrel3::IKorrelRestrict* restriction,
                     com::VARIANT resendAll, com::VARIANT jobId, com::VARIANT progressBar) override;
    HRESULT get_Restriction(korrel3::IKorrelRestrict** result) override;
    HRESULT put_Restriction(korrel3::IKorrelRestrict* value) override;

    // IPersist, IPersistStorage, IPersistStreamInit: the block "CustomInfo", "ID".
    HRESULT GetClassID(com::CLSID* clsid) override;
    HRESULT IsDirty() override { return com::S_FALSE; }
    HRESULT InitNew(com::IStorage*) override { return com::S_OK; }
    HRESULT Load(com::IStorage* storage) override;
    HRESULT Save(com::IStorage* storage, com::BOOL sameAsLoad) override;
    HRESULT SaveCompleted(com::IStorage*) override { return com::S_OK; }
    HRESULT HandsOffStorage() override { return com::S_OK; }
    HRESULT Load(com::IStream* stream) override;
    HRESULT Save(com::IStream* stream, com::BOOL clearDirty) override;
    HRESULT GetSizeMax(std::uint64_t* size) override;
    HRESULT InitNew() override { return com::S_OK; }

    // IConnectionPointContainer (_IFolderEvents, which the library never raises)
    HRESULT EnumConnectionPoints(com::IEnumConnectionPoints** points) override;
    HRESULT FindConnectionPoint(com::REFIID iid, com::IConnectionPoint** point) override;

  private:
    HRESULT QueueResend(ResendRequest request, const com::VARIANT& progressBar);
    HRESULT OpenFolder();
    HRESULT OpenStoreAndFolder(const char* operation, com::ULONG storeFlags,
                               com::ComPtr<mapi::IMAPIFolder>* folder);
    HRESULT Listen(mapi::IMAPIFolder* folder);
    void DropListener();

    SessionPointer session_;
    com::ConnectionPoints connectionPoints_;

    mutable std::mutex mutex_;  // guards everything below
    std::u16string id_, customInfo_, entryId_, storeId_;
    bool ignoreEvents_ = false;
    com::ComPtr<korrel3::IKorrelRestrict> restriction_;
    com::ComPtr<Options> options_;
    // The listener: the contents table, its advise connection and the sink.
    com::ComPtr<mapi::IMAPITable> table_;
    com::ULONG connection_ = 0;
    com::ComPtr<AdviseSink> sink_;
};

class Folders final : public com::ComObject<Folders, korrel3::Dual<korrel3::IFolders>>,
                      com::ModuleCounted {
  public:
    explicit Folders(com::ServerModule& module, Session2* session = nullptr);

    HRESULT get__NewEnum(com::IUnknown** result) override;
    HRESULT get_Item(com::VARIANT index, com::VARIANT* result) override;
    HRESULT get_Count(com::LONG* result) override;
    HRESULT Add(com::BSTR entryId, com::BSTR storeId, com::VARIANT id, com::VARIANT progressBar,
                korrel3::IFolder** result) override;
    HRESULT Remove(com::VARIANT index) override;
    HRESULT Find(com::VARIANT id, com::VARIANT entryId, com::VARIANT storeId,
                 korrel3::IFolder** result) override;
    // Whether a registered folder may lie in the store of the object `entryId` (hex): false
    // only when every identifier names its store and none is the object's.
    bool AnyInStoreOf(std::string_view entryId) const;

  private:
    Folder* FindLocked(const std::u16string* id, const std::u16string* entryId) const;
    HRESULT ItemByEntryId(const std::u16string& hex, Folder** found) const;  // mutex_ held

    SessionPointer session_;
    mutable std::mutex mutex_;                               // guards folders_
    std::map<std::u16string, com::ComPtr<Folder>> folders_;  // by EntryID text
};

}  // namespace korrel
