// A platform root with a profile "Outlook" (default) holding the mailbox "Mailbox - Ann",
// MAPI initialised on the test thread and a session logged on to it.
#pragma once

#include <gtest/gtest.h>

#include "mapi/session.h"
#include "mapi/store_file.h"
#include "mapi/table_view.h"
#include "temp_root.h"

namespace mapi_test {

using namespace mapi;

// Before each test, creates a store file, a profile that lists it and is made the default, then
// initialises MAPI and logs on, so session_ reaches that store; TearDown releases the session
// before uninitialising. OpenStoreAt walks the session's message-store table to an entry
// identifier, and Open and OpenCalendar turn entry identifiers into typed objects. The static
// helpers BinaryProp and SaveMessage read a binary property or create a saved message on any
// object passed in. The order in SetUp matters: a logon with MAPI_USE_DEFAULT takes whichever
// profile is the default at that moment.
class MapiFixture : public testing_support::RootTest {
  protected:
    // Each step asserts, so a failure stops SetUp before MAPI is initialised or logged on; the
    // store file is created before the profile lists it.
    void SetUp() override {
        ann_ = (root_.path() / "ann.store").string();
        ASSERT_EQ(CreateStore(ann_, u"Mailbox - Ann", kStoreKindMailbox), S_OK);
        ASSERT_EQ(CreateProfile("Outlook"), S_OK);
        ASSERT_EQ(AddProfileStore("Outlook", {ann_, "Mailbox - Ann", kStoreKindMailbox}), S_OK);
        ASSERT_EQ(SetDefaultProfile("Outlook"), S_OK);
        // The logon below passes no profile name and relies on MAPI_USE_DEFAULT picking "Outlook",
        // made the default just above.
        MAPIINIT_0 init{MAPI_INIT_VERSION, MAPI_MULTITHREAD_NOTIFICATIONS};
        ASSERT_EQ(MAPIInitialize(&init), S_OK);
        ASSERT_EQ(
            MAPILogonEx(0, nullptr, nullptr, MAPI_EXTENDED | MAPI_USE_DEFAULT, session_.Put()),
            S_OK);
    }
    void TearDown() override {
        // The session is released while MAPI is still initialised; swapping these two calls would
        // release it after MAPIUninitialize.
        session_.Reset();
        MAPIUninitialize();
    }

    // The first store of the profile, through the message-store table.
    ComPtr<IMsgStore> OpenFirstStore() { return OpenStoreAt(0); }
    // The store in row `index` of the message-store table (in the profile's order).
    ComPtr<IMsgStore> OpenStoreAt(ULONG index) {
        ComPtr<IMAPITable> stores;
        EXPECT_EQ(session_->GetMsgStoresTable(0, stores.Put()), S_OK);
        SRowSet* rows = nullptr;
        // At most 10 rows are read from the start of the table, so an index of 10 or more returns
        // an empty pointer, the same as a missing row.
        EXPECT_EQ(stores->QueryRows(10, 0, &rows), S_OK);
        if (rows == nullptr || index >= rows->cRows) {
            FreeProws(rows);
            return {};
        }
        const SPropValue* entryId =
            PpropFindProp(rows->aRow[index].lpProps, rows->aRow[index].cValues, PR_ENTRYID);
        ComPtr<IMsgStore> store;
        // MDB_WRITE opens the store for writing; MDB_NO_MAIL marks it as not used for sending or
        // receiving mail.
        EXPECT_EQ(session_->OpenMsgStore(0, entryId->Value.bin.cb,
                                         reinterpret_cast<ENTRYID*>(entryId->Value.bin.lpb),
                                         nullptr, MDB_WRITE | MDB_NO_MAIL, store.Put()),
                  S_OK);
        // entryId points into rows, so the rows are freed only after OpenMsgStore has used it.
        FreeProws(rows);
        return store;
    }
    // A binary property of an object.
    static Binary BinaryProp(IMAPIProp* object, ULONG tag) {
        // Laid out as an SPropTagArray: the count 1, then the single tag, so values holds one
        // SPropValue.
        ULONG tags[] = {1, tag};
        ULONG count = 0;
        SPropValue* values = nullptr;
        EXPECT_EQ(object->GetProps(reinterpret_cast<SPropTagArray*>(tags), 0, &count, &values),
                  S_OK);
        // The bytes are copied out before MAPIFreeBuffer releases the buffer they live in.
        Binary bytes(values[0].Value.bin.lpb, values[0].Value.bin.lpb + values[0].Value.bin.cb);
        MAPIFreeBuffer(values);
        return bytes;
    }
    template <class I>
    ComPtr<I> Open(const Binary& entryId, ULONG expectedType) {
        ULONG type = 0;
        ComPtr<IUnknown> object;
        EXPECT_EQ(session_->OpenEntry(static_cast<ULONG>(entryId.size()),
                                      reinterpret_cast<ENTRYID*>(const_cast<BYTE*>(entryId.data())),
                                      nullptr, MAPI_MODIFY, &type, object.Put()),
                  S_OK);
        // A wrong object type is only reported; the interface is still queried from whatever was
        // opened.
        EXPECT_EQ(type, expectedType);
        return QueryTo<I>(object.Get());
    }
    ComPtr<IMAPIFolder> OpenCalendar() {
        ComPtr<IMsgStore> store = OpenFirstStore();
        return Open<IMAPIFolder>(BinaryProp(store.Get(), PR_IPM_APPOINTMENT_ENTRYID), MAPI_FOLDER);
    }
    // Creates and saves a message with a subject in `folder`; returns its entry identifier.
    static Binary SaveMessage(IMAPIFolder* folder, const char16_t* subject) {
        ComPtr<IMessage> message;
        EXPECT_EQ(folder->CreateMessage(nullptr, 0, message.Put()), S_OK);
        SPropValue value{};
        value.ulPropTag = PR_SUBJECT_W;
        value.Value.lpszW = const_cast<char16_t*>(subject);
        EXPECT_EQ(message->SetProps(1, &value, nullptr), S_OK);
        // KEEP_OPEN_READWRITE leaves the message usable after saving, so its PR_ENTRYID can still
        // be read.
        EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        return BinaryProp(message.Get(), PR_ENTRYID);
    }

    // Path of Ann's store file under the test root; derived tests open it again directly.
    std::string ann_;
    ComPtr<IMAPISession> session_;
};

}  // namespace mapi_test
