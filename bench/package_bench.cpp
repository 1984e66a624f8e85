// Package files and folder registration: writing 1 000 item storages (a message of about
// 5 KB each) into one package file the way writers do (Lock, OpenItem, the item's Save,
// Unlock for each), beside writing the same .msg images into one compound file directly
// through platform/storage; and registering a folder of 100 000 messages whose hash file
// exists (Folders.Add, in a fresh session each time). Run with scripts/bench korrel.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench_calendar.h"
#include "bench_root.h"
#include "bench_smoke.h"
#include "com/apartment.h"
#include "folder.h"
#include "hash_db.h"
#include "item.h"
#include "library.h"
#include "library_schema.h"
#include "mapi/entryid.h"
#include "module.h"
#include "session.h"
#include "storage/storage.h"
#include "storage_file.h"
#include "test_client.h"

namespace {

namespace fs = std::filesystem;
using namespace mapi;

// Item count for the package benchmarks and message count for the big folder.
const int kItems = bench::Sized(1000, 20);
const int kMessages = bench::Sized(100000, 200);

const fs::path& Root() {
    return bench::BenchRoot("package-bench");
}

// An item whose message lives in an in-memory compound file: that file is its .msg image.
struct PreparedItem {
    com::ComPtr<korrel::Item> item;
    com::ComPtr<com::IStorage> image;
    std::string id;
};

// Built once on first use and shared by both package benchmarks, so preparing the messages is
// never timed. Each item gets an HGlobal-backed docfile, an IMessage opened on it, appointment
// text with the 2 500-character body, and a save that keeps the message open for the korrel item.
std::vector<PreparedItem>& Items() {
    static std::vector<PreparedItem> items = [] {
        std::vector<PreparedItem> prepared;
        const std::u16string body(2500, u'x');  // 5 000 bytes of UTF-16
        for (int i = 0; i < kItems; ++i) {
            PreparedItem p;
            com::ComPtr<com::ILockBytes> bytes;
            com::ComPtr<IMessage> message;
            storage::CreateILockBytesOnHGlobal(nullptr, com::TRUE, bytes.Put());
            storage::StgCreateDocfileOnILockBytes(
                bytes.Get(), com::STGM_CREATE | com::STGM_READWRITE | com::STGM_SHARE_EXCLUSIVE, 0,
                p.image.Put());
            OpenIMsgOnIStg(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, p.image.Get(),
                           nullptr, 0, 0, message.Put());
            bench::SetAppointmentText(message.Get(), i, body);
            // KEEP_OPEN_READWRITE leaves the message usable after the save, since put_Raw then
            // hands it to the item.
            message->SaveChanges(KEEP_OPEN_READWRITE);
            p.item = com::MakeObject<korrel::Item>(korrel::Module());
            p.item->put_Raw(message.Get());
            p.id = win::GuidToString(win::NewGuid());
            p.item->put_ID(com::Bstr(p.id).get());
            prepared.push_back(std::move(p));
        }
        return prepared;
    }();
    return items;
}

// state.range(0): 1 takes and gives back the file for every item, as single sends do;
// 0 writes all items in one hold, as a writer with a batch can.
void PackageFile1000Items(benchmark::State& state) {
    Root();
    auto& items = Items();
    // Argument 1 gives 1 000 Lock/Unlock pairs per file; argument 0 gives one pair around the
    // whole loop.
    const bool holdPerItem = state.range(0) != 0;
    for (auto _ : state) {
        // A new package file each iteration, so every iteration writes its items from empty.
        auto file = com::MakeObject<korrel::StorageFile>(korrel::Module());
        file->put_Recipients(com::Bstr("bench@example.com").get());
        if (!holdPerItem) file->Lock();
        for (PreparedItem& p : items) {
            if (holdPerItem) file->Lock();
            com::Variant element;
            // OpenItem returns the element as an IUnknown inside a variant, and it is queried for
            // IStorage before the item saves into it.
            file->OpenItem(com::Bstr(p.id).get(), element.Put());
            auto storage = com::QueryTo<com::IStorage>(element.get().punkVal);
            p.item->SaveIntoStorage(storage.Get());
            // Both references to the element are dropped while the hold is still taken, before
            // Unlock below.
            storage.Reset();
            element = com::Variant();
            if (holdPerItem) file->Unlock();
        }
        if (!holdPerItem) file->Unlock();
        // Reading the size and deleting the file are kept out of the timing. The counter holds the
        // last iteration's size.
        state.PauseTiming();
        com::Bstr path;
        file->get_Path(path.Put());
        state.counters["file_MB"] = static_cast<double>(fs::file_size(path.utf8())) / 1e6;
        // Deletes this iteration's file so files from earlier iterations do not remain.
        fs::remove(path.utf8());
        state.ResumeTiming();
    }
}

// The same layout the package uses (root, "1.0", "Items", one element per item, named from its
// ID), written straight through storage with a whole-image CopyTo per item. STGM_CREATE replaces
// direct.cfb each iteration.
void CompoundFile1000Images(benchmark::State& state) {
    auto& items = Items();
    const std::string path = (Root() / "direct.cfb").string();
    const com::DWORD create = com::STGM_CREATE | com::STGM_READWRITE | com::STGM_SHARE_EXCLUSIVE;
    for (auto _ : state) {
        com::ComPtr<com::IStorage> root, version, container;
        storage::StgCreateDocfile(path.c_str(), create, 0, root.Put());
        root->CreateStorage(u"1.0", create, 0, 0, version.Put());
        version->CreateStorage(u"Items", create, 0, 0, container.Put());
        for (PreparedItem& p : items) {
            com::ComPtr<com::IStorage> element;
            container->CreateStorage(korrel::PackageElementName(p.id).c_str(), create, 0, 0,
                                     element.Put());
            p.image->CopyTo(0, nullptr, nullptr, element.Get());
        }
        // Released innermost first, so the root, and with it the file, is closed before its size
        // is read.
        container.Reset();
        version.Reset();
        root.Reset();
        state.PauseTiming();
        state.counters["file_MB"] = static_cast<double>(fs::file_size(path)) / 1e6;
        state.ResumeTiming();
    }
}

// A profile whose calendar holds 100 000 messages, a library database, and the folder's
// hash file from a first registration and scan.
struct BigFolder {
    // Made once as a static, the first time FoldersAdd100k runs, so it stays outside the timed
    // loop. It sets "Big" as the default profile because MAPILogonEx logs on with
    // MAPI_USE_DEFAULT.
    BigFolder() {
        const std::string store = (Root() / "big.store").string();
        CreateStore(store, u"Mailbox - Big", kStoreKindMailbox);
        CreateProfile("Big");
        AddProfileStore("Big", {store, "Mailbox - Big", kStoreKindMailbox});
        SetDefaultProfile("Big");
        database = (Root() / "korrel.mdb").string();
        jetdb::CreateLibraryDatabase(database);
        MAPIInitialize(nullptr);
        com::ComPtr<IMAPISession> session;
        MAPILogonEx(0, nullptr, nullptr, MAPI_EXTENDED | MAPI_USE_DEFAULT, session.Put());
        com::ComPtr<IMsgStore> msgStore;
        com::ComPtr<IMAPIFolder> calendar;
        bench::OpenFirstCalendar(session.Get(), &msgStore, &calendar);
        const std::string hashDirectory = korrel::HashDirectoryFor(database);
        fs::create_directories(hashDirectory);
        // The hash database name "{BIG}" is the same tag later passed to Folders.Add, so
        // registration finds this scanned hash file.
        korrel::HashDb hashes("{BIG}");
        hashes.Init(hashDirectory);
        hashes.BeginScan();
        for (int i = 0; i < kMessages; ++i) {
            com::ComPtr<IMessage> message;
            calendar->CreateMessage(nullptr, 0, message.Put());
            SPropValue subject{};
            subject.ulPropTag = PR_SUBJECT_W;
            subject.Value.lpszW = const_cast<char16_t*>(u"Appointment");
            message->SetProps(1, &subject, nullptr);
            message->SaveChanges(KEEP_OPEN_READWRITE);
            // One hash entry per message, keyed KEY0 … KEYn-1, recorded between BeginScan and
            // EndScan.
            hashes.SetHash(std::string("KEY") + std::to_string(i), message.Get());
        }
        hashes.EndScan();
        storeHex = bench::HexProp(msgStore.Get(), PR_STORE_ENTRYID);
        calendarHex = bench::HexProp(calendar.Get(), PR_ENTRYID);
    }
    // The library database path and the hex entry IDs of the store and calendar, as Folders.Add
    // takes them.
    std::string database, storeHex, calendarHex;
};

// A fresh library and session every iteration, made and torn down while timing is paused, so only
// Folders.Add is measured.
void FoldersAdd100k(benchmark::State& state) {
    static BigFolder folder;
    com::CoInitializeEx(nullptr, com::COINIT_APARTMENTTHREADED);
    for (auto _ : state) {
        state.PauseTiming();
        auto library = com::MakeObject<korrel::Library>(korrel::Module());
        auto client = com::MakeObject<korrel_test::TestClient>(folder.database);
        com::ComPtr<korrel3::ISession2> session;
        com::ComPtr<korrel3::IFolders> folders;
        if (library->Logon(client.Get(), session.Put()) != com::S_OK ||
            session->get_Folders(folders.Put()) != com::S_OK) {
            state.SkipWithError("logon failed");
            break;
        }
        state.ResumeTiming();
        com::ComPtr<korrel3::IFolder> added;
        com::HRESULT hr =
            folders->Add(com::Bstr(folder.calendarHex).get(), com::Bstr(folder.storeHex).get(),
                         com::Variant("{BIG}").get(), com::Variant::Missing().get(), added.Put());
        state.PauseTiming();
        if (hr != com::S_OK) state.SkipWithError("Folders.Add failed");
        // Reads the session's hash database for "{BIG}" through the concrete Session2 type to
        // count its entries.
        state.counters["hash_entries"] = static_cast<double>(
            static_cast<korrel::Session2*>(session.Get())->HashDatabase("{BIG}").size());
        // Released child-first while timing is still paused.
        added.Reset();
        folders.Reset();
        session.Reset();
        library.Reset();
        state.ResumeTiming();
    }
    com::CoUninitialize();
}

}  // namespace

// Each argument runs as its own benchmark, labelled hold_per_item=1 and hold_per_item=0.
BENCHMARK(PackageFile1000Items)
    ->ArgName("hold_per_item")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Sized(3, 1));
BENCHMARK(CompoundFile1000Images)->Unit(benchmark::kMillisecond)->Iterations(bench::Sized(3, 1));
BENCHMARK(FoldersAdd100k)->Unit(benchmark::kMillisecond)->Iterations(bench::Sized(5, 1));

BENCHMARK_MAIN();
