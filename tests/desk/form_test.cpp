// The form manager with desk itself: a stored appointment opened through a form shows in
// desk's editor (desk started by COM, without an explorer); closing the editor with a save
// reaches the form's view as OnSaved and OnShutdown, and desk ends once the form let go.
#include <gtest/gtest.h>

#include "child_process.h"
#include "com/activation.h"
#include "com/apartment.h"
#include "com/dispatch.h"
#include "mapi/entryid.h"
#include "mapi/memory.h"
#include "mapi/property.h"
#include "mapi/session.h"
#include "mapi/store_file.h"
#include "mapi/table_view.h"
#include "mapi/util.h"
#include "serve_until.h"
#include "temp_root.h"
#include "test_view.h"
#include "win/kernel.h"

namespace {

using namespace mapi;
using testing_support::ChildProcess;

bool DeskRuns() {
    win::UniqueHandle mutex(win::OpenMutex(0x1F0001, win::FALSE, "_outlook_mutex_"));
    return static_cast<bool>(mutex);
}

class DeskFormTest : public testing_support::RootTest {
  protected:
    void SetUp() override {
        ASSERT_EQ(ChildProcess(STORE_TOOL, {"demo"}).Wait(), 0);
        ASSERT_EQ(ChildProcess(DESK_PROGRAM, {"--register"}).Wait(), 0);
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        MAPIINIT_0 init{MAPI_INIT_VERSION, MAPI_MULTITHREAD_NOTIFICATIONS};
        ASSERT_EQ(MAPIInitialize(&init), S_OK);
        ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, MAPI_EXTENDED | MAPI_USE_DEFAULT, session_.Put()),
                  S_OK);
    }
    void TearDown() override {
        session_.Reset();
        MAPIUninitialize();
        CoUninitialize();
    }
    // The first appointment of the default store's calendar.
    ComPtr<IMessage> FirstAppointment() {
        ComPtr<IMAPITable> stores;
        SRowSet* rows = nullptr;
        EXPECT_EQ(session_->GetMsgStoresTable(0, stores.Put()), S_OK);
        EXPECT_EQ(stores->QueryRows(1, 0, &rows), S_OK);
        const SPropValue* id = PpropFindProp(rows->aRow[0].lpProps, rows->aRow[0].cValues, PR_ENTRYID);
        ComPtr<IMsgStore> store;
        EXPECT_EQ(session_->OpenMsgStore(0, id->Value.bin.cb, reinterpret_cast<ENTRYID*>(id->Value.bin.lpb),
                                         nullptr, MDB_WRITE, store.Put()),
                  S_OK);
        FreeProws(rows);
        SPropValue* calendarId = nullptr;
        EXPECT_EQ(HrGetOneProp(store.Get(), PR_IPM_APPOINTMENT_ENTRYID, &calendarId), S_OK);
        MapiPtr<SPropValue> calendarValue(calendarId);
        ULONG type = 0;
        ComPtr<IUnknown> object;
        EXPECT_EQ(store->OpenEntry(calendarId->Value.bin.cb,
                                   reinterpret_cast<ENTRYID*>(calendarId->Value.bin.lpb), nullptr, 0,
                                   &type, object.Put()),
                  S_OK);
        auto calendar = QueryTo<IMAPIFolder>(object.Get());
        ComPtr<IMAPITable> contents;
        EXPECT_EQ(calendar->GetContentsTable(0, contents.Put()), S_OK);
        EXPECT_EQ(contents->QueryRows(1, 0, &rows), S_OK);
        EXPECT_EQ(rows->cRows, 1u);
        id = PpropFindProp(rows->aRow[0].lpProps, rows->aRow[0].cValues, PR_ENTRYID);
        EXPECT_EQ(store->OpenEntry(id->Value.bin.cb, reinterpret_cast<ENTRYID*>(id->Value.bin.lpb),
                                   nullptr, MAPI_MODIFY, &type, object.Put()),
                  S_OK);
        FreeProws(rows);
        return QueryTo<IMessage>(object.Get());
    }

    ComPtr<IMAPISession> session_;
};

TEST_F(DeskFormTest, TheFormOpensDesksEditorAndItsSavingCloseReachesTheView) {
    auto message = FirstAppointment();
    ASSERT_TRUE(message);
    ComPtr<IMAPIFormMgr> manager;
    ASSERT_EQ(MAPIOpenFormMgr(session_.Get(), manager.Put()), S_OK);
    auto view = MakeObject<mapi_test::View>();
    ComPtr<IMAPIForm> form;
    ASSERT_EQ(manager->LoadForm(0, 8, "IPM.Appointment", 0, 0, nullptr, view.Get(), message.Get(),
                                view.Get(), IMAPIForm::kIid, form.PutVoid()),
              S_OK);
    ULONG connection = 0;
    ASSERT_EQ(form->Advise(view.Get(), &connection), S_OK);
    ASSERT_EQ(form->DoVerb(kVerbOpen, nullptr, 0, nullptr), S_OK);
    EXPECT_TRUE(DeskRuns());

    // The editor is desk's: closing it there with a save is reported to the form's view.
    ASSERT_EQ(form->ShutdownForm(SAVEOPTS_SAVEIFDIRTY), S_OK);
    EXPECT_EQ(view->saves, 1);
    EXPECT_EQ(view->shutdowns, 1);
    form.Reset();
    message.Reset();
    EXPECT_TRUE(testing_support::ServeUntil([] { return !DeskRuns(); }));
}

}  // namespace
