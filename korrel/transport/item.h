// A shared item (coclass Item): the handle on one message of a shared folder. It ties the
// item's identity across users (ID), its local copy (EntryID, StoreID and the message itself,
// Raw) and what travels with it (Action, FolderID, CustomInfo, the properties left out of
// copies, the read state to apply on arrival). tblItem maps ID to the local message; the
// item reads and writes its row. It is written to and read from item storages, files and
// byte streams (item_package.cpp).
//
// Threads: used by one thread at a time (the client's, the notification thread's or a
// worker's); no lock of its own. Submit takes the session's submit lock around its store
// write (see item_submit.cpp).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "com/errorinfo.h"
#include "com/objidl.h"
#include "db/oledb.h"
#include "korrel/dispatch_tables.h"
#include "mapi/imessage.h"
#include "mapi/memory.h"
#include "session_link.h"

namespace korrel {

using com::HRESULT;
class Session2;
class HashDb;
class MapiObjectsCache;
class ReceiveStamps;

inline constexpr double kDefaultItemVersion = 2.0;

// What a message is emptied with before it is overwritten (both forms of submission): every
// attachment (a failing one traced and passed over; the result is the last call's) and
// every recipient.
HRESULT DeleteAttachments(mapi::IMessage* message);
HRESULT DeleteRecipients(mapi::IMessage* message);
// A message time as an OLE automation date (UTC, to the second), as GetProperty gives it.
double OleDate(const mapi::FILETIME& time);
// The tag of the contact's file-as name ("FileAs") in an object's named-property map.
HRESULT FileAsTag(mapi::IMAPIProp* object, mapi::ULONG* tag);

class Item final : public com::ComObject<Item, korrel3::Dual<korrel3::IItem>, com::IPersistStorage,
                                         com::IPersistStreamInit, com::ISupportErrorInfo>,
                   com::ModuleCounted {
  public:
    // `session` may be null for an item made by its class factory: such an item keeps its
    // fields and packages, but has no database and no store to open.
    explicit Item(com::ServerModule& module, Session2* session = nullptr);
    ~Item() override;

    // The item's row in tblItem. Each opens its own session on the library database unless
    // one is given.
    HRESULT DBAppend(db::oledb::Session* database = nullptr);
    HRESULT DBUpdate(db::oledb::Session* database = nullptr);
    // A row removed because the item was deleted in this mailbox (a local deletion reported,
    // a received deletion applied) is recorded in tblDeletedItem; one removed to be written
    // again (the replacement of the row) is not.
    enum class RowRemoval { kDeleted, kReplaced };
    HRESULT DBDelete(db::oledb::Session* database = nullptr,
                     RowRemoval removal = RowRemoval::kDeleted);
    // S_OK when a row was found (its values replace the fields), another success code when
    // none was (the fields stay), an error otherwise.
    HRESULT DBReadByID(db::oledb::Session* database = nullptr);
    HRESULT DBRead(db::oledb::Session* database = nullptr);

    // The item storage ("Contents" and, with a message, "MAPI_DATA"); traced as "CItem::Send".
    HRESULT SaveIntoStorage(com::IStorage* storage);
    // Reads an item storage of a received package (see item_package.cpp). `packageSize` is
    // the size of the package file the storage lies in: the received message may not
    // declare more. Only a missing "MAPI_DATA" loads as an item without a message.
    // `validated`, when given, holds the folders (EntryID and StoreID as registered) that
    // validated earlier in the same receive pass: each is opened once per pass, not per item.
    using ValidatedFolders = std::set<std::u16string>;
    HRESULT Load(com::IStorage* storage, db::oledb::Session* database, std::uint64_t packageSize,
                 ValidatedFolders* validated = nullptr);
    // The receive form of Submit, on a receive job's thread with what its item pass lends
    // (item_submit.cpp).
    struct ReceivePass {
        db::oledb::Session* database = nullptr;
        MapiObjectsCache* cache = nullptr;
        ReceiveStamps* stamps = nullptr;
        // Tells the client that the item was written (onPostprocess, with the local
        // message's EntryID and StoreID): the job hands the call on and does not wait for
        // it. Empty: the item calls the client itself.
        std::function<void(const com::Bstr& entryId, const com::Bstr& storeId)> postprocess;
    };
    HRESULT SubmitReceived(const ReceivePass& pass);

    const com::Bstr& folderId() const { return folderId_; }
    void setFolderId(com::Bstr id) { folderId_ = std::move(id); }
    void setParentFolderEntryId(com::Bstr id) { parentEntryId_ = std::move(id); }
    double lastModified() const { return lastModified_; }
    double version() const { return version_; }
    void setStoreId(com::Bstr id) { storeId_ = std::move(id); }

    // IItem (this part)
    HRESULT get_ID(com::BSTR* result) override;
    HRESULT put_ID(com::BSTR value) override;
    HRESULT get_ExcludedProperties(com::SAFEARRAY** result) override;
    HRESULT put_ExcludedProperties(com::SAFEARRAY** value) override;
    HRESULT get_Folder(korrel3::IFolder** result) override;
    HRESULT get_EntryID(com::BSTR* result) override;
    HRESULT put_EntryID(com::BSTR value) override;
    HRESULT get_Raw(com::IUnknown** result) override;
    HRESULT put_Raw(com::IUnknown* value) override;
    HRESULT get_CustomInfo(com::BSTR* result) override;
    HRESULT put_CustomInfo(com::BSTR value) override;
    HRESULT get_StoreID(com::BSTR* result) override;
    HRESULT GetProperty(com::VARIANT propTag, com::VARIANT* result) override;
    HRESULT get_Action(korrel3::kr_Action* result) override;
    HRESULT put_Action(korrel3::kr_Action value) override;
    HRESULT DeleteProperty(com::VARIANT propertyTag) override;
    HRESULT get_UnRead(com::VARIANT_BOOL* result) override;
    HRESULT put_UnRead(com::VARIANT_BOOL value) override;
    // IItem (packages)
    HRESULT SaveToFile(com::BSTR fileName) override;
    HRESULT get_Stream(com::VARIANT* result) override;
    HRESULT put_Stream(com::VARIANT value) override;
    // IItem (submission and display come with the submission code)
    HRESULT Send(com::BSTR recipients) override;
    HRESULT Submit() override;
    HRESULT Display(com::VARIANT_BOOL modal, com::LONG parent) override;

    // IPersist, IPersistStorage, IPersistStreamInit
    HRESULT GetClassID(com::CLSID* clsid) override;
    HRESULT IsDirty() override { return com::S_FALSE; }
    HRESULT InitNew(com::IStorage*) override { return com::S_OK; }
    HRESULT Load(com::IStorage* storage) override;  // "Contents" only
    HRESULT Save(com::IStorage* storage, com::BOOL sameAsLoad) override;
    HRESULT SaveCompleted(com::IStorage*) override { return com::S_OK; }
    HRESULT HandsOffStorage() override { return com::S_OK; }
    HRESULT Load(com::IStream* stream) override;
    HRESULT Save(com::IStream* stream, com::BOOL clearDirty) override;
    HRESULT GetSizeMax(std::uint64_t* size) override;
    HRESULT InitNew() override { return com::S_OK; }
    // ISupportErrorInfo
    HRESULT InterfaceSupportsErrorInfo(com::REFIID iid) override;

  private:
    // The in-memory message of a package or byte stream, released in this order: the
    // message, its storage, the message session, the lock-bytes.
    struct MessageBacking {
        com::ComPtr<com::ILockBytes> bytes;
        com::ComPtr<com::IStorage> storage;
        mapi::MessageSession* session = nullptr;
        com::ComPtr<mapi::IMessage> message;
        ~MessageBacking();
    };

    HRESULT WithDatabase(const char* operation, db::oledb::Session* given,
                         const std::function<HRESULT(db::oledb::Session*)>& run);
    // DBAppend's two ways: the first record of a message (looked up again first), a row as is.
    HRESULT AppendFirstRecord(db::oledb::Session* session);
    HRESULT InsertRow(db::oledb::Session* session);
    HRESULT ReadRow(const char* operation, const char* sql, const com::Bstr& key, size_t keySize,
                    bool byId, db::oledb::Session* database);
    HRESULT LocalCopyOf(db::oledb::Session* database, com::Bstr* entryId, com::Bstr* storeId);
    bool SameStore(const com::Bstr& one, const com::Bstr& other) const;
    static HRESULT CheckMessageSize(com::IStorage* data, std::uint64_t packageSize);
    HRESULT OpenStoreMessage();
    // The item's store from its StoreID; failures traced under `operation`.
    HRESULT OpenItemStore(const char* operation, mapi::ULONG flags,
                          com::ComPtr<mapi::IMsgStore>* store);
    // Submission (item_submit.cpp): the item's folder opened for writing, the write into a
    // local message, the deletion of one, and the replacement of the item's row.
    HRESULT SubmitAs(const struct SubmitForm& form);
    HRESULT OpenFolderForWriting(mapi::IMsgStore* store, com::ComPtr<mapi::IMAPIFolder>* folder);
    HRESULT OpenItemFolder(mapi::IMsgStore* store, MapiObjectsCache* cache,
                           com::ComPtr<mapi::IMAPIFolder>* folder);
    HRESULT CreateInFolder(mapi::IMsgStore* store, com::ComPtr<mapi::IMessage>* message);
    HRESULT OpenReceivedTarget(const struct SubmitForm& form, mapi::IMsgStore* store,
                               com::ComPtr<mapi::IMessage>* message, bool* created);
    HRESULT CheckInReceivedFolder(mapi::IMsgStore* store, mapi::IMessage* local);
    HRESULT WriteLocal(const SubmitForm& form, mapi::IMessage* source, mapi::IMessage* local,
                       const struct LocalTarget& target);
    HRESULT DeleteLocal(const SubmitForm& form, mapi::IMsgStore* store, mapi::IMessage* local);
    // `received`: the modification time of the received message just written, kept with
    // the row (see library_db.h).
    HRESULT ReplaceRow(db::oledb::Session* given, bool recorded = true,
                       std::optional<double> received = std::nullopt);
    HRESULT RecordDeleted(db::oledb::Session* database);
    mapi::MapiPtr<mapi::SPropTagArray> ReceivedExclusions(mapi::IMessage* source) const;
    void Postprocess(const SubmitForm& form);
    // The hash database of the item's registered folder; null when it has none.
    HashDb* FolderHashes();
    HRESULT HoldMessageOn(std::unique_ptr<MessageBacking> backing);
    void ReleaseMessage();
    // The exclusion list of a copy (null when ExcludedProperties is empty).
    mapi::MapiPtr<mapi::SPropTagArray> ExclusionList() const;
    HRESULT CopyMessageInto(mapi::IMessage* target) const;
    // The message into a new element `name` of an item storage.
    HRESULT SaveMessageInto(com::IStorage* storage, const char16_t* name);
    // The item's copy as the elements `message` and `contents` of an item storage
    // (item_package.cpp).
    HRESULT SaveCopy(com::IStorage* storage, const char16_t* message, const char16_t* contents);
    // A property of the message as GetProperty gives it, without tracing a failure (the
    // caller decides whether a missing property is one; `failedStep` tells which step failed).
    HRESULT RawValue(mapi::ULONG tag, com::Variant* result, int* failedStep);
    // A property as text (untraced, as RawValue).
    HRESULT PropertyAsText(mapi::ULONG tag, com::Bstr* text);

    SessionPointer session_;  // never owned: the session may end before the item
    com::Bstr id_;
    com::Bstr previousId_;
    com::Bstr entryId_;
    com::Bstr storeId_;
    com::Bstr folderId_;
    com::Bstr customInfo_;
    com::Bstr parentEntryId_;
    double lastModified_ = 0;
    double version_ = kDefaultItemVersion;
    korrel3::kr_Action action_ = korrel3::kr_ac_NoAction;
    com::SAFEARRAY* excluded_ = nullptr;  // owned; an empty array of VARIANT by default
    bool unread_ = true;
    com::ComPtr<mapi::IMessage> raw_;  // the store's message, or backing_'s
    std::unique_ptr<MessageBacking> backing_;
};

}  // namespace korrel
