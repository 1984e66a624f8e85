// A platform root with the default profile "Outlook" holding "Mailbox - Ann", MAPI on the
// test thread, a desk session logged on to it, and helpers to put appointments in.
#pragma once

#include <gtest/gtest.h>

#include "core/message_store.h"
#include "mapi/session.h"
#include "temp_root.h"

namespace desk_test {

using com::S_OK;

class DeskFixture : public testing_support::RootTest {
  protected:
    void SetUp() override {
        std::string ann = (root_.path() / "ann.store").string();
        ASSERT_EQ(mapi::CreateStore(ann, u"Mailbox - Ann", mapi::kStoreKindMailbox), S_OK);
        ASSERT_EQ(mapi::CreateProfile("Outlook"), S_OK);
        ASSERT_EQ(mapi::AddProfileStore("Outlook", {ann, "Mailbox - Ann", mapi::kStoreKindMailbox}),
                  S_OK);
        ASSERT_EQ(mapi::SetDefaultProfile("Outlook"), S_OK);
        mapi::MAPIINIT_0 init{mapi::MAPI_INIT_VERSION, mapi::MAPI_MULTITHREAD_NOTIFICATIONS};
        ASSERT_EQ(mapi::MAPIInitialize(&init), S_OK);
        ASSERT_EQ(desk::DeskSession::Logon(&session_), S_OK);
        calendar_ = session_->DefaultCalendar();
        ASSERT_NE(calendar_, nullptr);
    }
    void TearDown() override {
        session_.reset();
        mapi::MAPIUninitialize();
    }

    // An appointment today (local) from `fromHour` to `toHour`, saved into the calendar.
    desk::Appointment Put(const QString& subject, int fromHour, int toHour, int label = 0) {
        desk::Appointment a;
        a.subject = subject;
        a.location = QStringLiteral("Room 1");
        a.start = QDateTime(QDate::currentDate(), QTime(fromHour, 0)).toUTC();
        a.end = QDateTime(QDate::currentDate(), QTime(toHour, 0)).toUTC();
        a.label = label;
        EXPECT_EQ(session_->SaveAppointment(*calendar_, &a), S_OK);
        return a;
    }
    // The rows of a folder, read through `session` (the fixture's unless a test moved it on).
    std::vector<desk::ItemRow> Rows(const QByteArray& folderId, desk::DeskSession* session = nullptr) {
        if (session == nullptr) session = session_.get();
        std::vector<desk::ItemRow> rows;
        const desk::FolderInfo* folder = session->FindFolder(folderId);
        EXPECT_NE(folder, nullptr);
        if (folder) {
            EXPECT_EQ(session->ReadRows(*folder, &rows), S_OK);
        }
        return rows;
    }
    const desk::StoreInfo& Ann() const { return session_->stores().at(0); }

    std::unique_ptr<desk::DeskSession> session_;
    const desk::FolderInfo* calendar_ = nullptr;
};

}  // namespace desk_test
