// The form manager with desk itself, checked through Desk.Driver: a stored appointment
// opened through a form (or by korrelctl) shows in desk's editor (desk started by COM,
// without an explorer); a save there reaches the store and the form's view (OnSaved, then
// OnShutdown as the editor closes), and desk ends once the form let go.
#include <gtest/gtest.h>

#include "child_process.h"
#include "com/activation.h"
#include "com/apartment.h"
#include "com/dispatch.h"
#include "form_left_open.h"
#include "mapi/entryid.h"
#include "mapi/memory.h"
#include "mapi/property.h"
#include "mapi/session.h"
#include "mapi/store_file.h"
#include "mapi/table_view.h"
#include "mapi/util.h"
#include "serve_until.h"
#include "temp_root.h"
#include "tool_run.h"
#include "test_view.h"
#include "win/kernel.h"

namespace {

using namespace mapi;
using testing_support::ChildProcess;

bool DeskRuns() {
    win::UniqueHandle mutex(win::OpenMutex(0x1F0001, win::FALSE, "_outlook_mutex_"));
    return static_cast<bool>(mutex);
}

Variant Call(IDispatch* object, const char16_t* name, WORD flags, std::vector<Variant> args = {}) {
    Variant result;
    EXPECT_EQ(InvokeByName(object, name, flags, args, result.ptr()), S_OK) << Utf16ToUtf8(name);
    return result;
}

std::string Hex(IMAPIProp* object, ULONG tag) {
    SPropValue* raw = nullptr;
    EXPECT_EQ(HrGetOneProp(object, tag, &raw), S_OK);
    MapiPtr<SPropValue> value(raw);
    return raw != nullptr ? HexFromBin(value->Value.bin.lpb, value->Value.bin.cb) : "";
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

    // The stored message afresh (what another process saved).
    ComPtr<IMessage> Reopened(IMessage* message) {
        SPropValue* raw = nullptr;
        EXPECT_EQ(HrGetOneProp(message, PR_ENTRYID, &raw), S_OK);
        MapiPtr<SPropValue> id(raw);
        ULONG type = 0;
        ComPtr<IUnknown> object;
        EXPECT_EQ(session_->OpenEntry(id->Value.bin.cb, reinterpret_cast<ENTRYID*>(id->Value.bin.lpb),
                                      nullptr, 0, &type, object.Put()),
                  S_OK);
        return QueryTo<IMessage>(object.Get());
    }

    // desk's driver for tests (desk runs: it serves the driver beside Outlook.Application).
    static ComPtr<IDispatch> Driver() {
        CLSID clsid{};
        EXPECT_EQ(CLSIDFromProgID(u"Desk.Driver", &clsid), S_OK);
        ComPtr<IDispatch> driver;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::kIid,
                                   driver.PutVoid()),
                  S_OK);
        return driver;
    }
    static std::u16string Subject(IMessage* message) {
        SPropValue* raw = nullptr;
        EXPECT_EQ(HrGetOneProp(message, PR_SUBJECT_W, &raw), S_OK);
        MapiPtr<SPropValue> value(raw);
        return raw != nullptr ? std::u16string(value->Value.lpszW) : u"";
    }

    ComPtr<IMAPISession> session_;
};

TEST_F(DeskFormTest, TheFormOpensDesksEditorWhoseSaveReachesTheStoreAndWhoseCloseTheView) {
    auto message = FirstAppointment();
    ASSERT_TRUE(message);
    const std::u16string subject = Subject(message.Get());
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

    // desk (started by COM: no explorer) shows the message in its editor, window 1.
    auto driver = Driver();
    EXPECT_EQ(BstrView(Call(driver.Get(), u"Windows", DISPATCH_PROPERTYGET).get().bstrVal).substr(0, 7),
              u"editor:");
    EXPECT_EQ(BstrView(Call(driver.Get(), u"EditorSubject", DISPATCH_PROPERTYGET, {Variant(LONG{1})})
                           .get()
                           .bstrVal),
              subject);
    // The user changes the subject and saves: the store has it, the view hears of the save
    // and of the editor's closing.
    Call(driver.Get(), u"EditorSubject", DISPATCH_PROPERTYPUT,
         {Variant(LONG{1}), Variant("Changed in the editor")});
    Call(driver.Get(), u"SaveEditor", DISPATCH_METHOD, {Variant(LONG{1})});
    EXPECT_TRUE(testing_support::ServeUntil([&] { return view->shutdowns == 1; }));
    EXPECT_EQ(view->saves, 1);
    EXPECT_EQ(Subject(Reopened(message.Get()).Get()), u"Changed in the editor");

    // The form let go of desk's objects: desk ends once this test's driver goes too.
    driver.Reset();
    form.Reset();
    message.Reset();
    EXPECT_TRUE(testing_support::ServeUntil([] { return !DeskRuns(); }));
}

// korrelctl (another process) opens a recorded item in desk's editor and ends; the editor
// stays open in desk.
TEST_F(DeskFormTest, KorrelctlOpensTheItemInDesksEditor) {
    auto message = FirstAppointment();
    const std::string entry = Hex(message.Get(), PR_ENTRYID), store = Hex(message.Get(), PR_STORE_ENTRYID);
    const std::u16string subject = Subject(message.Get());
    message.Reset();
    const std::string database = (root_.path() / "korrel.mdb").string();
    ASSERT_EQ(testing_support::RunTool(JETDB_PROGRAM, {"create-library", database}).code, 0);
    ASSERT_EQ(testing_support::RunTool(KORRELCTL_PROGRAM, {"register"}).code, 0);
    // Not through RunTool: desk, started by korrelctl, would keep its output pipes open.
    auto korrelctl = [&](std::vector<std::string> args) {
        args.insert(args.end(), {"--db", database});
        EXPECT_EQ(ChildProcess(KORRELCTL_PROGRAM, args).Wait(), 0);
    };
    korrelctl({"item", "import", "{ITEM}", entry, store});
    {
        testing_support::FormLeftOpen leftOpen;  // korrelctl ends while the editor stays
        korrelctl({"item", "display", "\\\\Mailbox - Ann\\Calendar", "--entry", entry});
    }

    auto driver = Driver();
    EXPECT_EQ(BstrView(Call(driver.Get(), u"EditorSubject", DISPATCH_PROPERTYGET, {Variant(LONG{1})})
                           .get()
                           .bstrVal),
              subject);
    Call(driver.Get(), u"CloseWindow", DISPATCH_METHOD, {Variant(LONG{1})});
    driver.Reset();
    EXPECT_TRUE(testing_support::ServeUntil([] { return !DeskRuns(); }));
}

}  // namespace
