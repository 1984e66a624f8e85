// The form manager against a stand-in of desk's object model (fake_desk): opening a message
// shows it in an editor there, the editor's save and close reach the view, and the form
// lets go of desk's objects so that the local server can end.
#include "mapi/forms.h"

#include "child_process.h"
#include "com/activation.h"
#include "com/apartment.h"
#include "com/dispatch.h"
#include "mapi/entryid.h"
#include "mapi_fixture.h"
#include "serve_until.h"
#include "test_view.h"

namespace {

using namespace mapi_test;
using testing_support::ChildProcess;
using mapi_test::View;
using testing_support::ProcessRuns;
using testing_support::ServeUntil;

// Calls the named member with no arguments; pass DISPATCH_METHOD to call a method. A failed call
// is reported, and an empty Variant is returned.
Variant Get(IDispatch* object, const char16_t* name, WORD flags = DISPATCH_PROPERTYGET) {
    std::vector<Variant> none;
    Variant result;
    EXPECT_EQ(InvokeByName(object, name, flags, none, result.ptr()), S_OK);
    return result;
}

class FormsTest : public MapiFixture {
  protected:
    void SetUp() override {
        // The apartment is entered before the base fixture and left in TearDown after everything
        // else.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        MapiFixture::SetUp();
        // Runs the server's executable to register it, and requires exit code 0 before the test
        // goes on.
        ChildProcess registrar(FAKE_DESK, {"-RegServer"});
        ASSERT_EQ(registrar.Wait(), 0);
        auto calendar = OpenCalendar();
        entry_ = SaveMessage(calendar.Get(), u"Planning");
        message_ = Open<IMessage>(entry_, MAPI_MESSAGE);
        ASSERT_EQ(MAPIOpenFormMgr(session_.Get(), manager_.Put()), S_OK);
    }
    void TearDown() override {
        // Both objects are released before the base fixture tears down and the apartment ends, so
        // no COM reference outlives it.
        message_.Reset();
        manager_.Reset();
        MapiFixture::TearDown();
        CoUninitialize();
    }

    // A loaded form of the message, advised to `view`, opened.
    ComPtr<IMAPIForm> OpenForm(View* view, ULONG* connection) {
        ComPtr<IMAPIForm> form;
        // The view is passed as both the message site and the view context.
        EXPECT_EQ(manager_->LoadForm(0, 8, "IPM.Appointment", 0, 0, nullptr, view, message_.Get(),
                                     view, IMAPIForm::kIid, form.PutVoid()),
                  S_OK);
        // Advising before DoVerb lets the view receive the notifications that opening the editor
        // sends.
        EXPECT_EQ(form->Advise(view, connection), S_OK);
        EXPECT_EQ(form->DoVerb(kVerbOpen, nullptr, 0, nullptr), S_OK);
        return form;
    }
    ComPtr<IDispatch> Desk() {
        CLSID clsid{};
        // The ProgID resolves through the registration made in SetUp.
        EXPECT_EQ(CLSIDFromProgID(kFormApplicationProgId, &clsid), S_OK);
        ComPtr<IDispatch> desk;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::kIid,
                                   desk.PutVoid()),
                  S_OK);
        return desk;
    }

    Binary entry_;
    ComPtr<IMessage> message_;
    ComPtr<IMAPIFormMgr> manager_;
};

TEST_F(FormsTest, TheEditorShowsTheMessageAndItsSaveAndCloseReachTheView) {
    auto view = MakeObject<View>();
    ULONG connection = 0;
    auto form = OpenForm(view.Get(), &connection);
    auto desk = Desk();
    EXPECT_EQ(Get(desk.Get(), u"Editors").get().lVal, 1);
    // The server must show the editor for this message, named by its entry ID in hex.
    EXPECT_EQ(BstrView(Get(desk.Get(), u"EditorEntryID").get().bstrVal),
              Utf8ToUtf16(HexFromBin(entry_.data(), entry_.size())));
    LONG pid = Get(desk.Get(), u"Pid").get().lVal;

    Get(desk.Get(), u"SaveEditors", DISPATCH_METHOD);
    // The save reaches the view through calls from the other process, so the test waits on the
    // counter instead of checking it at once.
    EXPECT_TRUE(ServeUntil([&] { return view->saves == 1; }));
    Get(desk.Get(), u"CloseEditors", DISPATCH_METHOD);
    EXPECT_TRUE(ServeUntil([&] { return view->shutdowns == 1; }));
    EXPECT_EQ(form->Unadvise(connection), MAPI_E_NOT_FOUND);  // the form let its views go

    // Nobody holds desk's objects any more: the server ends while this process lives.
    desk.Reset();
    // Releasing the last reference this process holds must let the server process exit.
    EXPECT_TRUE(ServeUntil([&] { return !ProcessRuns(pid); }));
}

TEST_F(FormsTest, ShutdownFormClosesTheEditorAndOtherVerbsAreRefused) {
    auto view = MakeObject<View>();
    ULONG connection = 0;
    auto form = OpenForm(view.Get(), &connection);
    // Only kVerbOpen is supported; verb 1 is refused.
    EXPECT_EQ(form->DoVerb(1, nullptr, 0, nullptr), MAPI_E_NO_SUPPORT);
    EXPECT_EQ(form->ShutdownForm(SAVEOPTS_NOSAVE), S_OK);
    EXPECT_EQ(view->shutdowns, 1);
    EXPECT_EQ(Get(Desk().Get(), u"Editors").get().lVal, 0);
    // After ShutdownForm, the form refuses even the open verb.
    EXPECT_EQ(form->DoVerb(kVerbOpen, nullptr, 0, nullptr), E_UNEXPECTED);

    ComPtr<IMAPIForm> none;
    // A load with no message and no view context is refused.
    EXPECT_EQ(manager_->LoadForm(0, 0, "IPM.Note", 0, 0, nullptr, view.Get(), nullptr, nullptr,
                                 IMAPIForm::kIid, none.PutVoid()),
              E_INVALIDARG);
}

}  // namespace
