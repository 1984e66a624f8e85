// The folder collection is used from the client's thread and from the library's workers at
// once: Add, Find and Item from several threads (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "folder.h"
#include "logged_on_fixture.h"
#include "mapi/entryid.h"
#include "mapi_objects.h"

namespace {

using com::Bstr;
using com::ComPtr;
using com::HRESULT;
using com::S_OK;
using com::Variant;

class FoldersThreadsTest : public korrel_test::LoggedOnTest {};

TEST_F(FoldersThreadsTest, AddFindAndItemFromSeveralThreadsAtOnce) {
    // One shared folder and one worker thread per index.
    constexpr size_t kThreads = 4;
    ComPtr<mapi::IMsgStore> store = OpenFirstStore();
    const std::string storeHex = Hex(BinaryProp(store.Get(), mapi::PR_STORE_ENTRYID));
    ComPtr<mapi::IMAPIFolder> subtree = Open<mapi::IMAPIFolder>(
        BinaryProp(store.Get(), mapi::PR_IPM_SUBTREE_ENTRYID), mapi::MAPI_FOLDER);
    std::vector<std::string> entryHex;
    // Creates four new generic folders under the IPM subtree, so each thread registers a distinct
    // EntryID.
    for (size_t i = 0; i < kThreads; ++i) {
        std::u16string name = u"Shared " + com::Utf8ToUtf16(std::to_string(i));
        ComPtr<mapi::IMAPIFolder> folder;
        ASSERT_EQ(subtree->CreateFolder(mapi::FOLDER_GENERIC, name.data(), nullptr, nullptr, 0,
                                        folder.Put()),
                  S_OK);
        entryHex.push_back(Hex(BinaryProp(folder.Get(), mapi::PR_ENTRYID)));
    }
    ComPtr<korrel3::IFolders> folders;
    ASSERT_EQ(session_->get_Folders(folders.Put()), S_OK);

    // One slot per thread, written only by that thread and read after join, so these vectors need
    // no locking.
    std::vector<HRESULT> added(kThreads, com::E_FAIL);
    std::vector<int> seen(kThreads, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each thread joins the multithreaded apartment and initialises MAPI for itself before
            // using the collection.
            com::CoInitializeEx(nullptr, com::COINIT_MULTITHREADED);
            korrel::MapiThreadInit mapi;
            mapi.Init();
            const std::string id = "{FOLDER-" + std::to_string(t) + "}";
            ComPtr<korrel3::IFolder> folder;
            // Each thread adds only its own folder, under ID {FOLDER-t}.
            added[t] =
                folders->Add(Bstr(entryHex[t]).get(), Bstr(storeHex).get(),
                             Variant(id.c_str()).get(), Variant::Missing().get(), folder.Put());
            // Twenty rounds over all four IDs while other threads may still be adding. A folder
            // not yet added is simply not found, so only successful Finds are counted.
            for (int round = 0; round < 20; ++round)
                for (size_t other = 0; other < kThreads; ++other) {
                    ComPtr<korrel3::IFolder> found;
                    const std::string otherId = "{FOLDER-" + std::to_string(other) + "}";
                    if (folders->Find(Variant(otherId.c_str()).get(), Variant::Missing().get(),
                                      Variant::Missing().get(), found.Put()) == S_OK)
                        ++seen[t];
                    Variant item;
                    // The results of get_Item and get_Count are ignored; these calls run only to
                    // overlap with the other threads' Add and Find.
                    folders->get_Item(Variant(entryHex[other].c_str()).get(), item.Put());
                    com::LONG count = 0;
                    folders->get_Count(&count);
                }
            // The folder is released before the thread leaves the apartment.
            folder.Reset();
            com::CoUninitialize();
        });
    // Every worker is joined before its results are read.
    for (auto& thread : threads)
        thread.join();
    for (size_t t = 0; t < kThreads; ++t) {
        EXPECT_EQ(added[t], S_OK);
        EXPECT_GE(seen[t], 20);  // at least its own folder, every round
    }
    com::LONG count = 0;
    folders->get_Count(&count);
    // Four adds from four threads must leave exactly four folders.
    EXPECT_EQ(count, kThreads);
}

}  // namespace
