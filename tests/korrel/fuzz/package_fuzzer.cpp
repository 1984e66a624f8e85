// libFuzzer target: a package file from arbitrary bytes is taken as a received one is. Its
// layout ("1.0"/"Folders", "1.0"/"Items") is walked, every folder description is loaded, and
// every item storage is loaded for the library's session (its FolderID found among the
// registered folders, its ID looked up in the item table, its message copied into memory),
// its message read whole as a byte stream and the item applied into the scratch store as a
// receive job applies it. Any crash, hang, leak or oversized allocation is a finding, and so
// is a write outside the registered calendar: a contact recorded under a known
// ID (the bait) must keep its subject whatever arrives for that ID.
//
// With PACKAGE_FUZZ_SEEDS naming a folder, the target first writes packages of its own into
// it through the library (a folder description, items with messages, a deletion), the seeds
// of the run.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "com/apartment.h"
#include "folder.h"
#include "item.h"
#include "library.h"
#include "library_schema.h"
#include "mapi/entryid.h"
#include "mapi/session.h"
#include "mapi/store_file.h"
#include "mapi/table_view.h"
#include "mapi/util.h"
#include "mapi_objects.h"
#include "module.h"
#include "receive_stamp.h"
#include "session.h"
#include "storage/storage.h"
#include "storage_file.h"
#include "test_client.h"

using namespace com;

namespace {

constexpr DWORD kRead = STGM_READ | STGM_SHARE_EXCLUSIVE;
// How many elements of one container are looked at: enough for every layout, bounded time.
constexpr int kElementsPerContainer = 64;
constexpr const char16_t* kFolderId = u"{F0F0F0F0-0000-4000-8000-00000000FUZZ}";
constexpr const char* kBaitId = "{BA17BA17-0000-4000-8000-000000000000}";
constexpr const char16_t* kBaitSubject = u"Bait in the inbox";

std::string Hex(const mapi::SPropValue* value) {
    return mapi::HexFromBin(value->Value.bin.lpb, value->Value.bin.cb);
}

// A logged-on library in a platform root of its own, with the mailbox's calendar
// registered under kFolderId, for the whole run.
class Receiver {
  public:
    static Receiver& Get() {
        static Receiver* receiver = new Receiver;  // lives as long as the process
        return *receiver;
    }
    korrel::Session2* session() { return session_.Get(); }
    db::oledb::Session* database() { return database_.get(); }
    mapi::IMAPIFolder* calendar() { return calendar_.Get(); }
    // The bait still reads as it was written.
    bool BaitIntact() {
        ULONG type = 0;
        ComPtr<IUnknown> object;
        if (FAILED(store_->OpenEntry(static_cast<ULONG>(bait_.size()),
                                     reinterpret_cast<mapi::ENTRYID*>(bait_.data()), nullptr, 0,
                                     &type, object.Put())))
            return false;
        auto message = QueryTo<mapi::IMessage>(object.Get());
        mapi::SPropValue* subject = nullptr;
        bool intact = message &&
                      SUCCEEDED(mapi::HrGetOneProp(message.Get(), mapi::PR_SUBJECT_W, &subject)) &&
                      std::u16string_view(subject->Value.lpszW) == kBaitSubject;
        mapi::MAPIFreeBuffer(subject);
        return intact;
    }

  private:
    Receiver() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "package-fuzz-XXXXXX").string();
        root_ = mkdtemp(pattern.data());
        setenv("STANDIN_ROOT", root_.c_str(), 1);
        const std::string store = root_ + "/fuzz.store";
        mapi::CreateStore(store, u"Mailbox - Fuzz", mapi::kStoreKindMailbox);
        mapi::CreateProfile("Outlook");
        mapi::AddProfileStore("Outlook", {store, "Mailbox - Fuzz", mapi::kStoreKindMailbox});
        mapi::SetDefaultProfile("Outlook");
        const std::string database = root_ + "/korrel.mdb";
        jetdb::CreateLibraryDatabase(database);
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        library_ = MakeObject<korrel::Library>(korrel::Module());
        client_ = MakeObject<korrel_test::TestClient>(database);
        ComPtr<korrel3::ISession2> session;
        if (FAILED(library_->Logon(client_.Get(), session.Put()))) abort();
        session_ = static_cast<korrel::Session2*>(session.Get());
        if (FAILED(session_->database().OpenSession(&database_))) abort();
        Register();
    }

    void Register() {
        ComPtr<mapi::IMAPITable> stores;
        mapi::SRowSet* rows = nullptr;
        session_->mapiSession()->GetMsgStoresTable(0, stores.Put());
        stores->QueryRows(1, 0, &rows);
        const mapi::SPropValue* id =
            mapi::PpropFindProp(rows->aRow[0].lpProps, rows->aRow[0].cValues, mapi::PR_ENTRYID);
        ComPtr<mapi::IMsgStore> store;
        session_->mapiSession()->OpenMsgStore(0, id->Value.bin.cb,
                                              reinterpret_cast<mapi::ENTRYID*>(id->Value.bin.lpb),
                                              nullptr, mapi::MDB_WRITE, store.Put());
        mapi::FreeProws(rows);
        mapi::SPropValue* calendar = nullptr;
        mapi::SPropValue* storeId = nullptr;
        mapi::HrGetOneProp(store.Get(), mapi::PR_IPM_APPOINTMENT_ENTRYID, &calendar);
        mapi::HrGetOneProp(store.Get(), mapi::PR_STORE_ENTRYID, &storeId);
        ULONG type = 0;
        ComPtr<IUnknown> folder;
        store->OpenEntry(calendar->Value.bin.cb,
                         reinterpret_cast<mapi::ENTRYID*>(calendar->Value.bin.lpb), nullptr,
                         mapi::MAPI_MODIFY, &type, folder.Put());
        calendar_ = QueryTo<mapi::IMAPIFolder>(folder.Get());
        ComPtr<korrel3::IFolders> folders;
        session_->get_Folders(folders.Put());
        ComPtr<korrel3::IFolder> registered;
        if (FAILED(folders->Add(Bstr(Hex(calendar)).get(), Bstr(Hex(storeId)).get(),
                                Variant(std::u16string_view(kFolderId)).get(),
                                Variant::Missing().get(), registered.Put())))
            abort();
        PlaceBait(store.Get(), Hex(storeId));
        store_ = store;
        mapi::MAPIFreeBuffer(calendar);
        mapi::MAPIFreeBuffer(storeId);
    }

    // A contact recorded under kBaitId.
    void PlaceBait(mapi::IMsgStore* store, const std::string& storeHex) {
        mapi::SPropValue* contactsId = nullptr;
        if (FAILED(mapi::HrGetOneProp(store, mapi::PR_IPM_CONTACT_ENTRYID, &contactsId))) abort();
        ULONG type = 0;
        ComPtr<IUnknown> object;
        store->OpenEntry(contactsId->Value.bin.cb,
                         reinterpret_cast<mapi::ENTRYID*>(contactsId->Value.bin.lpb), nullptr,
                         mapi::MAPI_MODIFY, &type, object.Put());
        mapi::MAPIFreeBuffer(contactsId);
        auto contacts = QueryTo<mapi::IMAPIFolder>(object.Get());
        ComPtr<mapi::IMessage> message;
        if (!contacts || FAILED(contacts->CreateMessage(nullptr, 0, message.Put()))) abort();
        mapi::SPropValue subject{};
        subject.ulPropTag = mapi::PR_SUBJECT_W;
        subject.Value.lpszW = const_cast<char16_t*>(kBaitSubject);
        message->SetProps(1, &subject, nullptr);
        message->SaveChanges(mapi::KEEP_OPEN_READWRITE);
        mapi::SPropValue* entry = nullptr;
        if (FAILED(mapi::HrGetOneProp(message.Get(), mapi::PR_ENTRYID, &entry))) abort();
        bait_.assign(entry->Value.bin.lpb, entry->Value.bin.lpb + entry->Value.bin.cb);
        if (FAILED(session_->ImportItem(Bstr(kBaitId).get(), Bstr(Hex(entry)).get(),
                                        Bstr(storeHex).get())))
            abort();
        mapi::MAPIFreeBuffer(entry);
    }

    std::string root_;
    ComPtr<korrel::Library> library_;
    ComPtr<korrel_test::TestClient> client_;
    ComPtr<korrel::Session2> session_;
    std::unique_ptr<db::oledb::Session> database_;
    ComPtr<mapi::IMAPIFolder> calendar_;
    ComPtr<mapi::IMsgStore> store_;
    std::vector<mapi::BYTE> bait_;
};

// The storages among the first elements of a container.
std::vector<ComPtr<IStorage>> SubStorages(IStorage* container) {
    std::vector<ComPtr<IStorage>> found;
    ComPtr<IEnumSTATSTG> elements;
    if (FAILED(container->EnumElements(0, nullptr, 0, elements.Put()))) return found;
    STATSTG stat{};
    for (int n = 0; n < kElementsPerContainer && elements->Next(1, &stat, nullptr) == S_OK; ++n) {
        const std::u16string name = stat.pwcsName ? stat.pwcsName : u"";
        CoTaskMemFree(stat.pwcsName);
        ComPtr<IStorage> sub;
        if (stat.type == STGTY_STORAGE &&
            SUCCEEDED(container->OpenStorage(name.c_str(), nullptr, kRead, nullptr, 0, sub.Put())))
            found.push_back(sub);
    }
    return found;
}

ComPtr<IStorage> OpenPath(IStorage* root, std::initializer_list<const char16_t*> names) {
    ComPtr<IStorage> at(root);
    for (const char16_t* name : names) {
        ComPtr<IStorage> next;
        if (FAILED(at->OpenStorage(name, nullptr, kRead, nullptr, 0, next.Put()))) return {};
        at = next;
    }
    return at;
}

void Receive(IStorage* root, std::uint64_t size) {
    Receiver& receiver = Receiver::Get();
    if (ComPtr<IStorage> folders = OpenPath(root, {u"1.0", u"Folders"}))
        for (const ComPtr<IStorage>& element : SubStorages(folders.Get())) {
            auto folder = MakeObject<korrel::Folder>(korrel::Module(), receiver.session());
            folder->Load(element.Get());
        }
    korrel::MapiObjectsCache cache(receiver.session()->mapiSession());
    korrel::ReceiveStamps stamps;
    if (ComPtr<IStorage> items = OpenPath(root, {u"1.0", u"Items"}))
        for (const ComPtr<IStorage>& element : SubStorages(items.Get())) {
            auto item = MakeObject<korrel::Item>(korrel::Module(), receiver.session());
            if (FAILED(item->Load(element.Get(), receiver.database(), size))) continue;
            Variant image;
            item->get_Stream(image.Put());
            item->SubmitReceived({receiver.database(), &cache, &stamps, nullptr});
        }
    if (!receiver.BaitIntact()) abort();  // a package wrote outside its folder
}

// Packages of our own: the folder's description, two items with messages and a deletion.
void WriteSeeds(const char* directory) {
    Receiver& receiver = Receiver::Get();
    const Bstr recipients(u"seed@example.org");
    ComPtr<korrel3::IFolders> folders;
    receiver.session()->get_Folders(folders.Put());
    ComPtr<korrel3::IFolder> folder;
    folders->Find(Variant(std::u16string_view(kFolderId)).get(), Variant::Missing().get(),
                  Variant::Missing().get(), folder.Put());
    folder->put_CustomInfo(Bstr(u"shared calendar").get());
    folder->Send(Variant(recipients.view()).get());
    const char16_t* subjects[] = {u"Planning", u"Review with a longer subject line", nullptr,
                                  u"Overwrites the bait if it can"};
    for (int n = 0; n < 4; ++n) {
        auto item = MakeObject<korrel::Item>(korrel::Module(), receiver.session());
        item->put_ID(
            Bstr(n == 3 ? std::string(kBaitId)
                        : "{0000000" + std::to_string(n) + "-1111-4222-8333-444444444444}")
                .get());
        item->setFolderId(Bstr(std::u16string_view(kFolderId)));
        if (n < 2 || n == 3) {
            ComPtr<mapi::IMessage> message;
            receiver.calendar()->CreateMessage(nullptr, 0, message.Put());
            mapi::SPropValue values[2]{};
            values[0].ulPropTag = mapi::PR_SUBJECT_W;
            values[0].Value.lpszW = const_cast<char16_t*>(subjects[n]);
            values[1].ulPropTag = mapi::PROP_TAG(mapi::PT_UNICODE, 0x1000);  // the body
            values[1].Value.lpszW = const_cast<char16_t*>(u"Agenda: packages, resends.");
            message->SetProps(2, values, nullptr);
            message->SaveChanges(mapi::KEEP_OPEN_READWRITE);
            item->put_Raw(message.Get());
        } else {
            item->put_Action(korrel3::kr_ac_Deleted);
        }
        item->Send(recipients.get());
    }
    ComPtr<korrel3::IStorageFiles> files;
    receiver.session()->get_StorageFiles(files.Put());
    Variant file;
    if (FAILED(files->get_Item(Variant(recipients.view()).get(), file.Put()))) abort();
    Bstr path;
    QueryTo<korrel3::IStorageFile>(file.get().punkVal)->get_Path(path.Put());
    std::filesystem::copy_file(path.utf8(), std::filesystem::path(directory) / "ours.krl",
                               std::filesystem::copy_options::overwrite_existing);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Receiver::Get();
    if (const char* seeds = getenv("PACKAGE_FUZZ_SEEDS")) WriteSeeds(seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    ComPtr<ILockBytes> bytes;
    storage::CreateILockBytesOnHGlobal(nullptr, TRUE, bytes.Put());
    ULONG written = 0;
    if (size > 0) bytes->WriteAt(0, data, static_cast<ULONG>(size), &written);
    ComPtr<IStorage> root;
    if (SUCCEEDED(storage::StgOpenStorageOnILockBytes(bytes.Get(), nullptr, kRead, nullptr, 0,
                                                      root.Put())))
        Receive(root.Get(), size);
    return 0;
}
