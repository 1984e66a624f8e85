// A logged-on library whose session watches the mailbox's calendar (registered as
// "{CALENDAR}"), with the helpers the notification tests share: counting the client's
// callbacks and listing what the calendar's package file holds (serving the test's apartment
// comes with the logged-on fixture).
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "com/apartment.h"
#include "item.h"
#include "logged_on_fixture.h"
#include "mapi/entryid.h"
#include "session.h"
#include "storage/storage.h"

namespace korrel_test {

using com::Bstr;
using com::ComPtr;
using com::S_OK;
using com::Variant;

class WatchedCalendarTest : public LoggedOnTest {
  protected:
    void SetUp() override {
        LoggedOnTest::SetUp();
        store_ = OpenFirstStore();
        const std::string storeHex = Hex(BinaryProp(store_.Get(), mapi::PR_STORE_ENTRYID));
        const mapi::Binary calendar = BinaryProp(store_.Get(), mapi::PR_IPM_APPOINTMENT_ENTRYID);
        calendarHex_ = Hex(calendar);
        calendar_ = Open<mapi::IMAPIFolder>(calendar, mapi::MAPI_FOLDER);
        ComPtr<korrel3::IFolders> folders;
        ASSERT_EQ(session_->get_Folders(folders.Put()), S_OK);
        ASSERT_EQ(
            folders->Add(Bstr(Hex(calendar)).get(), Bstr(storeHex).get(),
                         Variant("{CALENDAR}").get(), Variant::Missing().get(), folder_.Put()),
            S_OK);
    }
    void TearDown() override {
        folder_.Reset();
        calendar_.Reset();
        store_.Reset();
        LoggedOnTest::TearDown();
    }
    // The EntryID the row of an item ID names, or "" when there is no row.
    std::string RowEntry(const std::string& id) {
        auto item = com::MakeObject<korrel::Item>(korrel::Module(), session_.Get());
        item->put_ID(Bstr(id).get());
        if (item->DBReadByID() != S_OK) return "";
        Bstr entry;
        item->get_EntryID(entry.Put());
        return entry.utf8();
    }
    size_t Count(const char* name) const {
        const auto calls = client_->calls();
        return static_cast<size_t>(std::count(calls.begin(), calls.end(), name));
    }
    // The element names under "1.0"/"Items" of the package file of the calendar's EntryID
    // (empty when there is no such file).
    std::vector<std::u16string> PackedItems() {
        ComPtr<korrel3::IStorageFiles> files;
        EXPECT_EQ(session_->get_StorageFiles(files.Put()), S_OK);
        Variant file;
        if (files->get_Item(Variant(calendarHex_.c_str()).get(), file.Put()) != S_OK) return {};
        Bstr path;
        com::QueryTo<korrel3::IStorageFile>(file.get().punkVal)->get_Path(path.Put());
        ComPtr<com::IStorage> root, version, items;
        const com::DWORD read = com::STGM_READ | com::STGM_SHARE_EXCLUSIVE;
        EXPECT_EQ(
            storage::StgOpenStorage(path.utf8().c_str(), nullptr, read, nullptr, 0, root.Put()),
            S_OK);
        if (!root) return {};
        root->OpenStorage(u"1.0", nullptr, read, nullptr, 0, version.Put());
        if (!version ||
            version->OpenStorage(u"Items", nullptr, read, nullptr, 0, items.Put()) != S_OK)
            return {};
        ComPtr<com::IEnumSTATSTG> elements;
        items->EnumElements(0, nullptr, 0, elements.Put());
        std::vector<std::u16string> names;
        com::STATSTG stat{};
        while (elements->Next(1, &stat, nullptr) == S_OK) {
            names.emplace_back(stat.pwcsName);
            com::CoTaskMemFree(stat.pwcsName);
        }
        return names;
    }
    std::string ReportedId() const {
        std::lock_guard lock(reportedMutex_);
        return reportedId_;
    }

    std::string calendarHex_;
    mutable std::mutex reportedMutex_;  // guards reportedId_ (set in the client's callback)
    std::string reportedId_;
    ComPtr<mapi::IMsgStore> store_;
    ComPtr<mapi::IMAPIFolder> calendar_;
    ComPtr<korrel3::IFolder> folder_;
};

}  // namespace korrel_test
