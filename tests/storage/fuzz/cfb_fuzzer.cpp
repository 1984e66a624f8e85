// libFuzzer target: a compound file from arbitrary bytes is opened, walked, read, changed,
// committed and read again; and it is opened as an Outlook item file (a message on the
// root storage) and copied into a message of a store. Any crash, hang, leak or oversized
// allocation is a finding.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mapi/imessage.h"
#include "mapi/session.h"
#include "mapi/memory.h"
#include "mapi/store_file.h"
#include "mapi/table_view.h"
#include "mapi/util.h"
#include "storage/storage.h"

using namespace com;
using namespace storage;

namespace {

constexpr DWORD kRead = STGM_READ | STGM_SHARE_EXCLUSIVE;
constexpr DWORD kWrite = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

// Visits every element depth first and reads each stream to its end; when `change` is set it also
// cuts or grows each stream, writes at its start, and at each storage renames the first element
// listed, destroys the last and adds a stream "added".
void Walk(IStorage* storage, int depth, bool change) {
    // Bounds the recursion at 33 levels of nested storages, however deep the input's storages go.
    if (depth > 32) return;
    ComPtr<IEnumSTATSTG> items;
    if (FAILED(storage->EnumElements(0, nullptr, 0, items.Put()))) return;
    STATSTG stat;
    std::vector<std::u16string> names;
    while (items->Next(1, &stat, nullptr) == S_OK) {
        // The name is copied before the memory from Next is freed; only the copy is used
        // afterwards.
        std::u16string name = stat.pwcsName;
        CoTaskMemFree(stat.pwcsName);
        names.push_back(name);
        if (stat.type == STGTY_STORAGE) {
            ComPtr<IStorage> sub;
            if (SUCCEEDED(storage->OpenStorage(name.c_str(), nullptr, change ? kWrite : kRead,
                                               nullptr, 0, sub.Put())))
                Walk(sub.Get(), depth + 1, change);
            continue;
        }
        ComPtr<IStream> stream;
        if (FAILED(storage->OpenStream(name.c_str(), nullptr, change ? kWrite : kRead, 0,
                                       stream.Put())))
            continue;
        BYTE buffer[4096];
        ULONG got = 0;
        // Reads 4096 bytes at a time until a read fails or returns nothing; the bytes are thrown
        // away, since only the reading is exercised.
        while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &got)) && got > 0) {
        }
        if (change) {
            // Half the old size plus 100: a 10000-byte stream becomes 5100, a 10-byte one 105, so
            // both shrinking and growing run.
            stream->SetSize(stat.cbSize / 2 + 100);
            stream->Seek(0, STREAM_SEEK_SET, nullptr);
            stream->Write("changed", 7, nullptr);
        }
    }
    // `names` holds the elements in the order the enumerator gave them, so which ones are renamed
    // and destroyed follows the input's own order.
    if (change && !names.empty()) {
        storage->RenameElement(names.front().c_str(), u"renamed by fuzz");
        storage->DestroyElement(names.back().c_str());
        ComPtr<IStream> added;
        if (SUCCEEDED(storage->CreateStream(u"added", kWrite | STGM_CREATE, 0, 0, added.Put())))
            added->Write("0123456789", 10, nullptr);
    }
}

// A calendar in a store of its own, in a platform root of its own, for the whole run.
class Calendar {
  public:
    // The function-local static is built on the first call only, so the platform root, store,
    // profile and session are set up once and kept for the whole run.
    static mapi::IMAPIFolder* Get() {
        static Calendar calendar;
        return calendar.folder_.Get();
    }

  private:
    Calendar() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "fuzz-root-XXXXXX").string();
        root_ = mkdtemp(pattern.data());
        // Set before the store and profile are created and before logon, so all of them see this
        // run's root.
        setenv("STANDIN_ROOT", root_.c_str(), 1);
        std::string path = root_ + "/fuzz.store";
        mapi::CreateStore(path, u"Mailbox - Fuzz", mapi::kStoreKindMailbox);
        mapi::CreateProfile("Fuzz");
        mapi::AddProfileStore("Fuzz", {path, "Mailbox - Fuzz", mapi::kStoreKindMailbox});
        mapi::MAPIInitialize(nullptr);
        mapi::MAPILogonEx(0, u"Fuzz", nullptr, mapi::MAPI_EXTENDED, session_.Put());
        ComPtr<mapi::IMAPITable> stores;
        mapi::SRowSet* rows = nullptr;
        session_->GetMsgStoresTable(0, stores.Put());
        // The profile holds the one store added above, so the first row of the stores table is
        // that store and its PR_ENTRYID opens it.
        stores->QueryRows(1, 0, &rows);
        const mapi::SPropValue* id =
            mapi::PpropFindProp(rows->aRow[0].lpProps, rows->aRow[0].cValues, mapi::PR_ENTRYID);
        session_->OpenMsgStore(0, id->Value.bin.cb,
                               reinterpret_cast<mapi::ENTRYID*>(id->Value.bin.lpb), nullptr,
                               mapi::MDB_WRITE, store_.Put());
        mapi::FreeProws(rows);
        mapi::SPropValue* calendar = nullptr;
        mapi::HrGetOneProp(store_.Get(), mapi::PR_IPM_APPOINTMENT_ENTRYID, &calendar);
        ULONG type = 0;
        ComPtr<IUnknown> folder;
        store_->OpenEntry(calendar->Value.bin.cb,
                          reinterpret_cast<mapi::ENTRYID*>(calendar->Value.bin.lpb), nullptr,
                          mapi::MAPI_MODIFY, &type, folder.Put());
        mapi::MAPIFreeBuffer(calendar);
        folder_ = QueryTo<mapi::IMAPIFolder>(folder.Get());
    }

    std::string root_;
    ComPtr<mapi::IMAPISession> session_;
    ComPtr<mapi::IMsgStore> store_;
    ComPtr<mapi::IMAPIFolder> folder_;
};

// The root storage as a message, copied into a store message that is saved and deleted.
void CopyAsMessage(IStorage* root) {
    ComPtr<mapi::IMessage> message, copy;
    // Inputs whose root storage does not open as a message end here.
    if (FAILED(mapi::OpenIMsgOnIStg(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, root,
                                    nullptr, 0, 0, message.Put())))
        return;
    mapi::IMAPIFolder* calendar = Calendar::Get();
    if (calendar == nullptr || FAILED(calendar->CreateMessage(nullptr, 0, copy.Put()))) return;
    if (FAILED(message->CopyTo(0, nullptr, nullptr, 0, nullptr, &IidOf<mapi::IMessage>(),
                               copy.Get(), 0, nullptr)) ||
        FAILED(copy->SaveChanges(mapi::KEEP_OPEN_READWRITE)))
        return;
    // The saved copy is deleted again so the calendar does not fill up over the run.
    mapi::SPropValue* id = nullptr;
    if (FAILED(mapi::HrGetOneProp(copy.Get(), mapi::PR_ENTRYID, &id))) return;
    mapi::ENTRYLIST list{1, &id->Value.bin};
    calendar->DeleteMessages(&list, 0, nullptr, 0);
    mapi::MAPIFreeBuffer(id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    // Inputs over 1 MiB (1048576 bytes) are skipped.
    if (size > (1u << 20)) return 0;
    ComPtr<ILockBytes> bytes;
    // A growing memory lock-bytes; the input is copied to it at offset 0 and every later pass
    // opens the same bytes.
    CreateILockBytesOnHGlobal(nullptr, win::TRUE, bytes.Put());
    ULONG written = 0;
    if (size > 0) bytes->WriteAt(0, data, static_cast<ULONG>(size), &written);
    {
        // Released at the end of this block, before the exclusive open for writing below.
        ComPtr<IStorage> root;
        if (FAILED(StgOpenStorageOnILockBytes(bytes.Get(), nullptr, kRead, nullptr, 0, root.Put())))
            return 0;
        Walk(root.Get(), 0, false);
        CopyAsMessage(root.Get());
    }
    {
        ComPtr<IStorage> root;
        if (FAILED(
                StgOpenStorageOnILockBytes(bytes.Get(), nullptr, kWrite, nullptr, 0, root.Put())))
            return 0;
        Walk(root.Get(), 0, true);
        // Puts the changes made by Walk into `bytes`, which the final read-only pass below opens
        // and walks again.
        root->Commit(STGC_DEFAULT);
    }
    ComPtr<IStorage> again;
    if (SUCCEEDED(StgOpenStorageOnILockBytes(bytes.Get(), nullptr, kRead, nullptr, 0, again.Put())))
        Walk(again.Get(), 0, false);
    return 0;
}
