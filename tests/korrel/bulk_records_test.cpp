// The session's bulk of item records (IKorrelBulk) against a disk that loses what was not
// synced: outside a bulk each record survives a power cut once its call returned; inside one
// the records are seen by every reader at once and survive once the bulk ended (or the
// session that held it was released); bulks nest, and an unbalanced end fails.
#include <gtest/gtest.h>

#include "logged_on_fixture.h"
#include "item_rows.h"
#include "power_cut_disk.h"
#include "win/guid.h"

namespace {

using com::Bstr;
using com::ComPtr;
using com::HRESULT;
using com::S_OK;

class BulkRecordsTest : public korrel_test::LoggedOnTest {
  protected:
    void SetUp() override {
        LoggedOnTest::SetUp();
        ComPtr<mapi::IMsgStore> store = OpenFirstStore();
        storeId_ = Hex(BinaryProp(store.Get(), mapi::PR_STORE_ENTRYID));
        bulk_ =
            com::QueryTo<korrel3::IKorrelBulk>(static_cast<korrel3::ISession2*>(session_.Get()));
        ASSERT_TRUE(bulk_);
    }
    void TearDown() override {
        bulk_.Reset();
        LoggedOnTest::TearDown();
    }

    // A record of a new message of the calendar, under a new ID; returns the ID.
    std::string Import(const char16_t* subject) {
        const std::string entryId = Hex(SaveMessage(OpenCalendar().Get(), subject));
        const std::string id = win::GuidToString(win::NewGuid());
        EXPECT_EQ(session_->ImportItem(Bstr(id).get(), Bstr(entryId).get(), Bstr(storeId_).get()),
                  S_OK);
        return id;
    }
    // How many of `ids` a power cut now would leave recorded.
    size_t SurvivingPowerCut(const std::vector<std::string>& ids) {
        const std::string copy = (root_.path() / "after-power-cut.mdb").string();
        korrel_test::PowerCutDisk::CopyAfterPowerCut(database_, copy);
        korrel::LibraryDatabase database;
        EXPECT_EQ(database.Open(copy), S_OK);
        return korrel_test::ItemRowsIn(database, ids);
    }
    // How many of `ids` the database holds, read through a data source of its own.
    size_t RecordedNow(const std::vector<std::string>& ids) {
        korrel::LibraryDatabase database;
        EXPECT_EQ(database.Open(database_), S_OK);
        return korrel_test::ItemRowsIn(database, ids);
    }

    korrel_test::PowerCutDisk disk_;  // installed before the fixture opens any database
    std::string storeId_;
    ComPtr<korrel3::IKorrelBulk> bulk_;
};

TEST_F(BulkRecordsTest, OutsideABulkEachRecordCallIsDurableWhenItReturns) {
    const std::string kept = Import(u"Budget review");
    const std::string forgotten = Import(u"Offsite");
    EXPECT_EQ(SurvivingPowerCut({kept, forgotten}), 2u);
    ASSERT_EQ(session_->DeleteItem(Bstr(forgotten).get()), S_OK);
    EXPECT_EQ(SurvivingPowerCut({forgotten}), 0u);
    EXPECT_EQ(SurvivingPowerCut({kept}), 1u);
}

TEST_F(BulkRecordsTest, ABulksRecordsAreSeenAtOnceAndDurableWhenItEnds) {
    const std::string before = Import(u"Kick-off");
    ASSERT_EQ(bulk_->BeginBulk(), S_OK);
    std::vector<std::string> ids;
    for (const char16_t* subject : {u"Sprint planning", u"Design review", u"Retrospective"})
        ids.push_back(Import(subject));
    ASSERT_EQ(session_->DeleteItem(Bstr(before).get()), S_OK);
    // Other readers see each record at once; the disk has none of the bulk yet (no sync).
    EXPECT_EQ(RecordedNow(ids), ids.size());
    EXPECT_EQ(RecordedNow({before}), 0u);
    EXPECT_EQ(SurvivingPowerCut(ids), 0u);
    EXPECT_EQ(SurvivingPowerCut({before}), 1u);

    ASSERT_EQ(bulk_->EndBulk(), S_OK);
    EXPECT_EQ(SurvivingPowerCut(ids), ids.size());
    EXPECT_EQ(SurvivingPowerCut({before}), 0u);
    // After the bulk each call is durable on its own again.
    ids.push_back(Import(u"Demo"));
    EXPECT_EQ(SurvivingPowerCut(ids), ids.size());

    // And the records are there for a session opened after this one ended.
    EndSession();
    EXPECT_EQ(RecordedNow(ids), ids.size());
}

TEST_F(BulkRecordsTest, BulksNestAndAnEndWithoutABeginFails) {
    EXPECT_EQ(bulk_->EndBulk(), korrel3::KR_E_NOBULK);
    ASSERT_EQ(bulk_->BeginBulk(), S_OK);
    ASSERT_EQ(bulk_->BeginBulk(), S_OK);
    const std::string id = Import(u"Quarterly planning");
    ASSERT_EQ(bulk_->EndBulk(), S_OK);  // the inner one: the bulk goes on
    EXPECT_EQ(SurvivingPowerCut({id}), 0u);
    ASSERT_EQ(bulk_->EndBulk(), S_OK);
    EXPECT_EQ(SurvivingPowerCut({id}), 1u);
    EXPECT_EQ(bulk_->EndBulk(), korrel3::KR_E_NOBULK);
    // Through IDispatch as through the slots.
    std::vector<com::Variant> none;
    com::Variant ignored;
    EXPECT_EQ(com::InvokeByName(bulk_.Get(), u"EndBulk", com::DISPATCH_METHOD, none, ignored.Put(),
                                nullptr),
              korrel3::KR_E_NOBULK);
}

// The session is released while another connection keeps the database open, so closing the
// records session makes no checkpoint (which would sync on its own).
TEST_F(BulkRecordsTest, ASessionReleasedWithABulkOpenMakesItsRecordsDurable) {
    korrel::LibraryDatabase reader;
    ASSERT_EQ(reader.Open(database_), S_OK);
    std::unique_ptr<db::oledb::Session> open;
    ASSERT_EQ(reader.OpenSession(&open), S_OK);
    ASSERT_EQ(bulk_->BeginBulk(), S_OK);
    const std::string id = Import(u"Handover");
    EXPECT_EQ(SurvivingPowerCut({id}), 0u);
    bulk_.Reset();
    EndSession();
    EXPECT_EQ(SurvivingPowerCut({id}), 1u);
}

}  // namespace
