// IItem.Display: the item's message opens in desk's editor through the form manager (here a
// stand-in of desk's object model, fake_desk), and closing the editor ends the form.
#include <gtest/gtest.h>

#include "child_process.h"
#include "com/activation.h"
#include "com/dispatch.h"
#include "logged_on_fixture.h"
#include "mapi/entryid.h"
#include "mapi/forms.h"
#include "serve_until.h"

namespace {

using com::Bstr;
using com::ComPtr;
using com::S_OK;
using com::Variant;

// Each test starts with the calendar registered as {CALENDAR} and one saved message imported as
// item {ITEM}.
class DisplayTest : public korrel_test::LoggedOnTest {
  protected:
    void SetUp() override {
        LoggedOnTest::SetUp();
        // Runs the fake desk server with -RegServer and requires exit code 0, so that Desk() below
        // can create it by ProgID.
        testing_support::ChildProcess registrar(FAKE_DESK, {"-RegServer"});
        ASSERT_EQ(registrar.Wait(), 0);
        auto store = OpenFirstStore();
        storeHex_ = Hex(BinaryProp(store.Get(), mapi::PR_STORE_ENTRYID));
        const mapi::Binary calendar = BinaryProp(store.Get(), mapi::PR_IPM_APPOINTMENT_ENTRYID);
        ComPtr<korrel3::IFolders> folders;
        ComPtr<korrel3::IFolder> folder;
        ASSERT_EQ(session_->get_Folders(folders.Put()), S_OK);
        // Registers the calendar by its hex EntryID and the store's, with ID {CALENDAR} and the
        // fourth argument missing.
        ASSERT_EQ(folders->Add(Bstr(Hex(calendar)).get(), Bstr(storeHex_).get(),
                               Variant("{CALENDAR}").get(), Variant::Missing().get(), folder.Put()),
                  S_OK);
        entryHex_ = Hex(SaveMessage(Open<mapi::IMAPIFolder>(calendar, mapi::MAPI_FOLDER).Get(),
                                    u"Planning"));
        // Imports the saved message as {ITEM}, by its hex entry and store IDs.
        ASSERT_EQ(session_->ImportItem(Bstr("{ITEM}").get(), Bstr(entryHex_).get(),
                                       Bstr(storeHex_).get()),
                  S_OK);
    }
    static std::string Hex(const mapi::Binary& bytes) {
        return mapi::HexFromBin(bytes.data(), bytes.size());
    }
    ComPtr<korrel3::IItem> Item() {
        ComPtr<korrel3::IItem> item;
        // By its entry: the notification of the new message may give the record another ID.
        EXPECT_EQ(session_->GetItemFromID(Variant::Missing().get(), Variant(entryHex_.c_str()).get(),
                                          Variant::Missing().get(), item.Put()),
                  S_OK);
        return item;
    }
    // Invokes a member by name with no arguments, as a property get unless flags say otherwise. A
    // failure is recorded by EXPECT, and the Variant is returned anyway.
    static Variant Call(com::IDispatch* object, const char16_t* name,
                        com::WORD flags = com::DISPATCH_PROPERTYGET) {
        std::vector<Variant> none;
        Variant result;
        EXPECT_EQ(com::InvokeByName(object, name, flags, none, result.ptr()), S_OK);
        return result;
    }
    // Creates desk's object from its ProgID as a local server, reaching the same process that
    // hosts the editor.
    static ComPtr<com::IDispatch> Desk() {
        com::CLSID clsid{};
        EXPECT_EQ(com::CLSIDFromProgID(mapi::kFormApplicationProgId, &clsid), S_OK);
        ComPtr<com::IDispatch> desk;
        EXPECT_EQ(com::CoCreateInstance(clsid, nullptr, com::CLSCTX_LOCAL_SERVER,
                                        com::IDispatch::kIid, desk.PutVoid()),
                  S_OK);
        return desk;
    }

    // Hex IDs of the default store and of the saved message, filled by SetUp.
    std::string storeHex_, entryHex_;
};

TEST_F(DisplayTest, TheMessageOpensInTheEditorWhateverTheArgumentsAndClosingEndsTheForm) {
    // Two argument sets: modal with parent 123, and modeless with 0. The message must open the
    // same way for both.
    for (auto [modal, parent] : {std::pair<com::VARIANT_BOOL, com::LONG>{com::VARIANT_TRUE, 123}, {com::VARIANT_FALSE, 0}}) {
        ASSERT_EQ(Item()->Display(modal, parent), S_OK);
        auto desk = Desk();
        // Exactly one editor each round. The first round's editor was closed before the second, so
        // a leftover would make this 2.
        EXPECT_EQ(Call(desk.Get(), u"Editors").get().lVal, 1);
        // The open editor must show this item's message, compared by hex EntryID in UTF-16.
        EXPECT_EQ(com::BstrView(Call(desk.Get(), u"EditorEntryID").get().bstrVal),
                  com::Utf8ToUtf16(entryHex_));
        // The pid is read before closing, because the process check below still needs it after
        // desk is released.
        long pid = Call(desk.Get(), u"Pid").get().lVal;
        Call(desk.Get(), u"CloseEditors", com::DISPATCH_METHOD);
        // Drops the test's own reference as well. While it is held, desk's process can stay alive
        // and the wait below could fail.
        desk.Reset();
        // The form and its host let go of desk's objects once the editor closed.
        EXPECT_TRUE(testing_support::ServeUntil([&] { return !testing_support::ProcessRuns(pid); }));
    }
}

}  // namespace
