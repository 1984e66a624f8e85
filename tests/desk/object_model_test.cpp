// desk's object model from a client process: desk is started by COM as the local server of
// Outlook.Application and called over the calls between processes.
#include <gtest/gtest.h>
#include <signal.h>

#include <QImage>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "child_process.h"
#include "com/activation.h"
#include "com/apartment.h"
#include "com/bstr.h"
#include "com/connection.h"
#include "com/dispatch.h"
#include "com/errorinfo.h"
#include "com/remote.h"
#include "core/message_store.h"
#include "core/registration.h"
#include "mapi/mapi.h"
#include "temp_root.h"
#include "win/guid.h"
#include "win/kernel.h"
#include "win/registry.h"

namespace {

using namespace com;
using testing_support::ChildProcess;

constexpr IID kExplorersEvents = MakeGuid("00063078-0000-0000-C000-000000000046");
constexpr IID kExplorerEvents = MakeGuid("0006304F-0000-0000-C000-000000000046");
constexpr IID kButtonEvents = MakeGuid("000C0351-0000-0000-C000-000000000046");
constexpr IID kItemEvents = MakeGuid("0006303A-0000-0000-C000-000000000046");
constexpr DISPID kNewExplorer = 0xF001, kFolderSwitch = 0xF002, kClose = 0xF008, kClick = 1;
constexpr DISPID kItemWrite = 0xF002, kItemClose = 0xF004;

Variant Call(IDispatch* object, const char16_t* name, std::vector<Variant> args = {},
             WORD flags = DISPATCH_METHOD) {
    Variant result;
    EXPECT_EQ(InvokeByName(object, name, flags, args, result.ptr()), S_OK) << Utf16ToUtf8(name);
    return result;
}
Variant Get(IDispatch* object, const char16_t* name) {
    return Call(object, name, {}, DISPATCH_PROPERTYGET);
}
std::u16string Text(const Variant& v) {
    return v.type() == VT_BSTR ? std::u16string(BstrView(v.get().bstrVal)) : u"";
}
IDispatch* Object(const Variant& v) { return v.type() == VT_DISPATCH ? v.get().pdispVal : nullptr; }

// Waits until `done` holds, serving this apartment; false after ten seconds.
template <class F>
bool Eventually(F done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        CoRunPendingCalls();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// What comcall prints for `statements` on `progId` (a client process of its own).
// With `withErrors` its standard error output too.
std::string Comcall(const std::string& statements, const char* progId = "Outlook.Application",
                    bool withErrors = false) {
    std::string command = std::string("'") + COMCALL_PROGRAM + "' " + progId + " '" + statements +
                          "'" + (withErrors ? " 2>&1" : "");
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string output;
    char buffer[256];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get())) output += buffer;
    return output;
}

bool DeskRuns() {
    win::UniqueHandle mutex(win::OpenMutex(0x1F0001, win::FALSE, "_outlook_mutex_"));
    return static_cast<bool>(mutex);
}

// Records the events it receives; on NewExplorer it reads the new explorer's caption, a
// call back into desk from inside the event.
class EventSink final : public ComObject<EventSink, IDispatch> {
  public:
    explicit EventSink(IID source) : source_(source) {}
    HRESULT GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPCOLESTR*, UINT, LCID, DISPID*) override {
        return DISP_E_UNKNOWNNAME;
    }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                   UINT*) override {
        events.push_back(id);
        if (id == kNewExplorer && params->cArgs == 1 && params->rgvarg[0].vt == VT_DISPATCH) {
            std::vector<Variant> none;
            Variant caption;
            if (SUCCEEDED(InvokeByName(params->rgvarg[0].pdispVal, u"Caption",
                                       DISPATCH_PROPERTYGET, none, caption.ptr())))
                newCaption = Text(caption);
        }
        if (onEvent) onEvent(id);
        if (id == kItemClose && params->cArgs == 1 && params->rgvarg[0].vt == (VT_BYREF | VT_BOOL))
            *params->rgvarg[0].pboolVal = cancelClose ? VARIANT_TRUE : VARIANT_FALSE;
        if (id == kClick && params->cArgs == 2 && params->rgvarg[0].vt == (VT_BYREF | VT_BOOL)) {
            // Click(ctrl, cancelDefault): cancels, and renames the control from inside the event.
            *params->rgvarg[0].pboolVal = VARIANT_TRUE;
            std::vector<Variant> caption{Variant("Clicked")};
            return InvokeByName(params->rgvarg[1].pdispVal, u"Caption", DISPATCH_PROPERTYPUT,
                                caption, nullptr);
        }
        return S_OK;
    }
    // Advises this sink on `object`'s connection point of its source.
    DWORD Advise(IDispatch* object) {
        auto container = QueryTo<IConnectionPointContainer>(object);
        DWORD cookie = 0;
        if (container && SUCCEEDED(container->FindConnectionPoint(source_, point_.Put())))
            point_->Advise(static_cast<IDispatch*>(this), &cookie);
        return cookie;
    }
    void Unadvise(DWORD cookie) {
        if (point_) point_->Unadvise(cookie);
        point_.Reset();
    }
    std::vector<DISPID> events;
    std::u16string newCaption;
    bool cancelClose = false;  // what an item sink answers to Close(Cancel)
    std::function<void(DISPID)> onEvent;  // runs inside the event (a call back into desk)

  private:
    void* QueryExtra(REFIID iid) { return iid == source_ ? static_cast<IDispatch*>(this) : nullptr; }
    friend class ComObject<EventSink, IDispatch>;
    IID source_;
    ComPtr<IConnectionPoint> point_;
};

// A stored appointment of the default calendar as a client names it (hexadecimal
// identifiers), read in this process through the message store.
struct StoredItem {
    std::u16string entryId, storeId, subject;
};
StoredItem FirstAppointment() {
    StoredItem item;
    mapi::MAPIINIT_0 init{mapi::MAPI_INIT_VERSION, mapi::MAPI_MULTITHREAD_NOTIFICATIONS};
    EXPECT_EQ(mapi::MAPIInitialize(&init), S_OK);
    {
        std::unique_ptr<desk::DeskSession> session;
        EXPECT_EQ(desk::DeskSession::Logon(&session), S_OK);
        const desk::FolderInfo* calendar = session ? session->DefaultCalendar() : nullptr;
        std::vector<desk::ItemRow> rows;
        if (calendar != nullptr && SUCCEEDED(session->ReadRows(*calendar, &rows)) && !rows.empty()) {
            const desk::Appointment& a = rows.front().appointment;
            item.entryId = QString::fromLatin1(a.entryId.toHex().toUpper()).toStdU16String();
            item.storeId = QString::fromLatin1(session->stores()[calendar->store].entryId.toHex().toUpper())
                               .toStdU16String();
            item.subject = a.subject.toStdU16String();
        }
    }
    mapi::MAPIUninitialize();
    EXPECT_FALSE(item.entryId.empty());
    return item;
}

// The folder at `path` as a client names it (hexadecimal identifier, empty when there is
// none) and the number of its items, read in this process through the message store.
std::pair<std::u16string, size_t> FolderAt(const QString& path) {
    std::pair<std::u16string, size_t> found;
    mapi::MAPIINIT_0 init{mapi::MAPI_INIT_VERSION, mapi::MAPI_MULTITHREAD_NOTIFICATIONS};
    EXPECT_EQ(mapi::MAPIInitialize(&init), S_OK);
    {
        std::unique_ptr<desk::DeskSession> session;
        EXPECT_EQ(desk::DeskSession::Logon(&session), S_OK);
        const desk::FolderInfo* folder = session ? session->FindFolderByPath(path) : nullptr;
        std::vector<desk::ItemRow> rows;
        if (folder != nullptr && SUCCEEDED(session->ReadRows(*folder, &rows)))
            found = {QString::fromLatin1(folder->entryId.toHex().toUpper()).toStdU16String(),
                     rows.size()};
    }
    mapi::MAPIUninitialize();
    return found;
}

class DeskObjectModelTest : public testing_support::RootTest {
  protected:
    void SetUp() override {
        ASSERT_EQ(ChildProcess(STORE_TOOL, {"demo"}).Wait(), 0);
        ASSERT_EQ(ChildProcess(DESK_PROGRAM, {"--register"}).Wait(), 0);
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    }
    void TearDown() override { CoUninitialize(); }
    static ComPtr<IDispatch> StartOutlook() {
        CLSID clsid{};
        EXPECT_EQ(CLSIDFromProgID(u"Outlook.Application", &clsid), S_OK);
        EXPECT_EQ(clsid, desk::CLSID_OutlookApplication);
        ComPtr<IDispatch> application;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::kIid,
                                   application.PutVoid()),
                  S_OK);
        return application;
    }
};

TEST_F(DeskObjectModelTest, ExplorersFoldersAndTheirEventsReachTheClient) {
    ComPtr<IDispatch> application = StartOutlook();
    ASSERT_TRUE(application);
    EXPECT_EQ(Text(Get(application.Get(), u"Version")), u"11.0.0.8312");
    // Started with -Embedding: no window.
    Variant explorers = Get(application.Get(), u"Explorers");
    ASSERT_TRUE(Object(explorers));
    EXPECT_EQ(Get(Object(explorers), u"Count").get().lVal, 0);
    EXPECT_EQ(Call(application.Get(), u"ActiveExplorer").type(), VT_DISPATCH);
    EXPECT_EQ(Object(Call(application.Get(), u"ActiveExplorer")), nullptr);

    auto explorersSink = MakeObject<EventSink>(kExplorersEvents);
    DWORD explorersCookie = explorersSink->Advise(Object(explorers));
    ASSERT_NE(explorersCookie, 0u);
    Variant explorer = Call(Object(explorers), u"Add");
    ASSERT_TRUE(Object(explorer));
    EXPECT_EQ(Get(Object(explorers), u"Count").get().lVal, 1);
    ASSERT_TRUE(Eventually([&] { return !explorersSink->events.empty(); }));
    EXPECT_EQ(explorersSink->events, std::vector<DISPID>{kNewExplorer});
    EXPECT_EQ(explorersSink->newCaption, u"Calendar - Mailbox - Ann - Desk");
    // One object stands for one explorer.
    Variant again = Call(Object(explorers), u"Item", {Variant(LONG{1})});
    EXPECT_EQ(QueryTo<IUnknown>(Object(again)).Get(), QueryTo<IUnknown>(Object(explorer)).Get());

    // Folders by identifier; the explorer shows what a client assigns.
    Variant session = Get(application.Get(), u"Session");
    Variant calendar = Get(Object(explorer), u"CurrentFolder");
    std::u16string entryId = Text(Get(Object(calendar), u"EntryID"));
    std::u16string storeId = Text(Get(Object(calendar), u"StoreID"));
    EXPECT_FALSE(entryId.empty());
    EXPECT_FALSE(storeId.empty());
    Variant found = Call(Object(session), u"GetFolderFromID",
                         {Variant(std::u16string_view(entryId)), Variant(std::u16string_view(storeId))});
    EXPECT_EQ(Text(Get(Object(found), u"Name")), u"Calendar");
    std::vector<Variant> unknownId{Variant("0000"), Variant(std::u16string_view(storeId))};
    Variant none;
    EXPECT_EQ(InvokeByName(Object(session), u"GetFolderFromID", DISPATCH_METHOD, unknownId, none.ptr()),
              MAPI_E_NOT_FOUND);

    auto explorerSink = MakeObject<EventSink>(kExplorerEvents);
    DWORD explorerCookie = explorerSink->Advise(Object(explorer));
    ASSERT_NE(explorerCookie, 0u);
    Variant deleted = Call(Object(session), u"GetDefaultFolder", {Variant(LONG{3})});
    Call(Object(explorer), u"CurrentFolder", {deleted}, DISPATCH_PROPERTYPUT);
    EXPECT_EQ(explorerSink->events, std::vector<DISPID>{kFolderSwitch});
    EXPECT_EQ(Text(Get(Object(Get(Object(explorer), u"CurrentFolder")), u"Name")), u"Deleted Items");
    EXPECT_EQ(Text(Get(Object(explorer), u"Caption")), u"Deleted Items - Mailbox - Ann - Desk");

    // Closing the last explorer leaves desk running while the client holds its objects. The
    // Close event's handler may still use the window's menu bar (an add-in removes its menu).
    Variant bar = Call(Object(Get(Object(explorer), u"CommandBars")), u"Item", {Variant("Menu Bar")});
    Variant addIn = Call(Object(Get(Object(bar), u"Controls")), u"Add",
                         {Variant(LONG{10}), Variant::Missing(), Variant::Missing(), Variant::Missing(),
                          Variant(true)});
    Call(Object(addIn), u"Tag", {Variant("OlGroup")}, DISPATCH_PROPERTYPUT);
    LONG controlsAtClose = -1;
    explorerSink->onEvent = [&](DISPID id) {
        if (id != kClose) return;
        Variant closing = Call(Object(Get(Object(explorer), u"CommandBars")), u"Item", {Variant("Menu Bar")});
        Variant ours = Call(Object(closing), u"FindControl",
                             {Variant::Missing(), Variant::Missing(), Variant("OlGroup")});
        Call(Object(ours), u"Delete");
        controlsAtClose = Get(Object(Get(Object(closing), u"Controls")), u"Count").get().lVal;
    };
    Call(Object(explorer), u"Close");
    ASSERT_TRUE(Eventually([&] { return explorerSink->events.size() == 2; }));
    EXPECT_EQ(explorerSink->events.back(), kClose);
    EXPECT_GT(controlsAtClose, 0);
    EXPECT_EQ(Get(Object(explorers), u"Count").get().lVal, 0);
    EXPECT_TRUE(DeskRuns());
    explorersSink->Unadvise(explorersCookie);
    explorerSink->Unadvise(explorerCookie);
}

// A folder of Bob's mailbox copied into Ann's Deleted Items and moved into her calendar
// through MAPIFolder.CopyTo and MoveTo: with its item, Ann's identifiers, the moved object
// following the folder; a name that is taken is refused.
TEST_F(DeskObjectModelTest, FoldersAreCopiedAndMovedIntoAnotherStore) {
    ASSERT_EQ(ChildProcess(STORE_TOOL, {"mkfolder", "\\\\Mailbox - Bob\\Calendar\\Team"}).Wait(), 0);
    ASSERT_EQ(ChildProcess(STORE_TOOL, {"put", "\\\\Mailbox - Bob\\Calendar\\Team", "--subject",
                                        "Offsite", "--start", "2026-12-16 09:00", "--end",
                                        "2026-12-16 17:00"})
                  .Wait(),
              0);
    const std::u16string teamId = FolderAt("\\\\Mailbox - Bob\\Calendar\\Team").first;
    ASSERT_FALSE(teamId.empty());
    ComPtr<IDispatch> application = StartOutlook();
    ASSERT_TRUE(application);
    Variant session = Get(application.Get(), u"Session");
    Variant team = Call(Object(session), u"GetFolderFromID", {Variant(std::u16string_view(teamId))});
    Variant deleted = Call(Object(session), u"GetDefaultFolder", {Variant(LONG{3})});
    Variant calendar = Call(Object(session), u"GetDefaultFolder", {Variant(LONG{9})});
    const std::u16string annStore = Text(Get(Object(deleted), u"StoreID"));
    const std::u16string bobStore = Text(Get(Object(team), u"StoreID"));
    ASSERT_NE(annStore, bobStore);

    Variant copy = Call(Object(team), u"CopyTo", {deleted});
    ASSERT_TRUE(Object(copy));
    EXPECT_EQ(Text(Get(Object(copy), u"Name")), u"Team");
    EXPECT_EQ(Text(Get(Object(copy), u"StoreID")), annStore);
    EXPECT_EQ(FolderAt("\\\\Mailbox - Ann\\Deleted Items\\Team"),
              std::make_pair(Text(Get(Object(copy), u"EntryID")), size_t{1}));
    std::vector<Variant> into{deleted};
    Variant none;
    EXPECT_EQ(InvokeByName(Object(team), u"CopyTo", DISPATCH_METHOD, into, none.ptr()),
              MAPI_E_COLLISION);

    Call(Object(team), u"MoveTo", {calendar});
    const std::u16string movedId = Text(Get(Object(team), u"EntryID"));
    EXPECT_NE(movedId, teamId);
    EXPECT_EQ(Text(Get(Object(team), u"StoreID")), annStore);
    EXPECT_EQ(FolderAt("\\\\Mailbox - Ann\\Calendar\\Team"), std::make_pair(movedId, size_t{1}));
    EXPECT_TRUE(FolderAt("\\\\Mailbox - Bob\\Calendar\\Team").first.empty());
    std::vector<Variant> oldId{Variant(std::u16string_view(teamId))};
    EXPECT_EQ(InvokeByName(Object(session), u"GetFolderFromID", DISPATCH_METHOD, oldId, none.ptr()),
              MAPI_E_NOT_FOUND);
}

TEST_F(DeskObjectModelTest, AddInsChangeTheMenuBarAndHearItsClicks) {
    ComPtr<IDispatch> application = StartOutlook();
    ASSERT_TRUE(application);
    Variant explorer = Call(Object(Get(application.Get(), u"Explorers")), u"Add");
    Variant bars = Get(Object(explorer), u"CommandBars");
    Variant menu = Call(Object(bars), u"Item", {Variant("Menu Bar")});
    ASSERT_TRUE(Object(menu));
    Variant controls = Get(Object(menu), u"Controls");
    LONG menus = Get(Object(controls), u"Count").get().lVal;
    EXPECT_EQ(Text(Get(Object(Call(Object(controls), u"Item", {Variant(menus)})), u"Caption")), u"&Help");

    // A temporary popup before Help, with a button in a group of its own.
    Variant popup = Call(Object(controls), u"Add",
                         {Variant(LONG{10}), Variant::Missing(), Variant::Missing(), Variant(menus), Variant(true)});
    Call(Object(popup), u"Caption", {Variant("&Plenara")}, DISPATCH_PROPERTYPUT);
    EXPECT_EQ(Get(Object(controls), u"Count").get().lVal, menus + 1);
    EXPECT_EQ(Text(Get(Object(Call(Object(controls), u"Item", {Variant(menus)})), u"Caption")), u"&Plenara");
    EXPECT_EQ(Get(Object(popup), u"Temporary").get().boolVal, VARIANT_TRUE);
    Variant items = Get(Object(popup), u"Controls");
    Variant button = Call(Object(items), u"Add", {Variant(LONG{1})});
    Call(Object(button), u"Caption", {Variant("&Synchronize")}, DISPATCH_PROPERTYPUT);
    Call(Object(button), u"Tag", {Variant("plenara.sync")}, DISPATCH_PROPERTYPUT);
    Call(Object(button), u"BeginGroup", {Variant(true)}, DISPATCH_PROPERTYPUT);
    EXPECT_EQ(Get(Object(button), u"BeginGroup").get().boolVal, VARIANT_TRUE);

    // FindControl(type, id, tag, visible, recursive) looks into popups only when asked.
    std::vector<Variant> byTag{Variant::Missing(), Variant::Missing(), Variant("plenara.sync"),
                               Variant::Missing(), Variant(true)};
    Variant found = Call(Object(menu), u"FindControl", byTag);
    EXPECT_EQ(QueryTo<IUnknown>(Object(found)).Get(), QueryTo<IUnknown>(Object(button)).Get());
    byTag[4] = Variant(false);
    EXPECT_EQ(Object(Call(Object(menu), u"FindControl", byTag)), nullptr);

    // Click: the handler cancels the built-in action and calls back into desk.
    auto sink = MakeObject<EventSink>(kButtonEvents);
    DWORD cookie = sink->Advise(Object(button));
    ASSERT_NE(cookie, 0u);
    Call(Object(button), u"Execute");
    EXPECT_EQ(sink->events, std::vector<DISPID>{kClick});
    EXPECT_EQ(Text(Get(Object(button), u"Caption")), u"Clicked");
    Call(Object(button), u"Enabled", {Variant(false)}, DISPATCH_PROPERTYPUT);
    Call(Object(button), u"Execute");  // a disabled control does nothing
    EXPECT_EQ(sink->events.size(), 1u);
    sink->Unadvise(cookie);

    // Deleted controls are gone from the bar, and their objects say so.
    Call(Object(button), u"Delete");
    EXPECT_EQ(Get(Object(items), u"Count").get().lVal, 0);
    std::vector<Variant> none;
    Variant result;
    EXPECT_EQ(InvokeByName(Object(button), u"Caption", DISPATCH_PROPERTYGET, none, result.ptr()),
              RPC_E_DISCONNECTED);
    Call(Object(popup), u"Delete");
    EXPECT_EQ(Get(Object(controls), u"Count").get().lVal, menus);
    Call(Object(explorer), u"Close");  // desk ends once this client has gone too
}

TEST_F(DeskObjectModelTest, ItemsOpenInTheEditorAndTellTheirSinksOfWriteAndClose) {
    StoredItem stored = FirstAppointment();
    ComPtr<IDispatch> application = StartOutlook();  // -Embedding: no explorer
    ASSERT_TRUE(application);
    Variant session = Get(application.Get(), u"Session");
    std::vector<Variant> ids{Variant(std::u16string_view(stored.entryId)),
                             Variant(std::u16string_view(stored.storeId))};
    Variant item = Call(Object(session), u"GetItemFromID", ids);
    ASSERT_TRUE(Object(item));
    EXPECT_EQ(Text(Get(Object(item), u"EntryID")), stored.entryId);
    EXPECT_EQ(Text(Get(Object(item), u"Subject")), stored.subject);
    // The StoreID is optional; a wrong one or an unknown item is not found.
    EXPECT_EQ(Text(Get(Object(Call(Object(session), u"GetItemFromID", {ids[0]})), u"Subject")),
              stored.subject);
    Variant none;
    std::vector<Variant> otherStore{ids[0], Variant("00112233")}, noItem{Variant("00112233"), ids[1]};
    EXPECT_EQ(InvokeByName(Object(session), u"GetItemFromID", DISPATCH_METHOD, otherStore, none.ptr()),
              MAPI_E_NOT_FOUND);
    EXPECT_TRUE(FAILED(InvokeByName(Object(session), u"GetItemFromID", DISPATCH_METHOD, noItem, none.ptr())));

    auto sink = MakeObject<EventSink>(kItemEvents);
    DWORD cookie = sink->Advise(Object(item));
    ASSERT_NE(cookie, 0u);
    struct Case {
        LONG saveMode;
        bool cancelFirst;  // the sink keeps the editor open once
        std::vector<DISPID> events;
    };
    const Case cases[] = {
        {0, false, {kItemWrite, kItemClose}},  // olSave
        {1, false, {kItemClose}},              // olDiscard
        {2, false, {kItemClose}},              // olPromptForSave, nothing changed: no question
        {1, true, {kItemClose, kItemClose}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.saveMode);
        sink->events.clear();
        Call(Object(item), u"Display");
        Call(Object(item), u"Display", {Variant(false)});  // the same editor comes forward
        EXPECT_EQ(Get(Object(Get(application.Get(), u"Explorers")), u"Count").get().lVal, 0);
        sink->cancelClose = c.cancelFirst;
        if (c.cancelFirst) {
            Call(Object(item), u"Close", {Variant(c.saveMode)});
            sink->cancelClose = false;
        }
        Call(Object(item), u"Close", {Variant(c.saveMode)});
        EXPECT_EQ(sink->events, c.events);
        EXPECT_TRUE(DeskRuns());
    }
    // Without an editor there is nothing to close; a mode Outlook does not have is refused.
    sink->events.clear();
    Call(Object(item), u"Close", {Variant(LONG{1})});
    EXPECT_TRUE(sink->events.empty());
    std::vector<Variant> noSuchMode{Variant(LONG{7})};
    EXPECT_EQ(InvokeByName(Object(item), u"Close", DISPATCH_METHOD, noSuchMode, none.ptr()), E_INVALIDARG);
    sink->Unadvise(cookie);
}

// A program makes an appointment of Ann's a meeting with Bob and the room and sends it; the
// copies land in their calendars (read here, in another process than desk's).
TEST_F(DeskObjectModelTest, AProgramInvitesThroughTheItemsRecipientsAndSend) {
    StoredItem stored = FirstAppointment();
    ComPtr<IDispatch> application = StartOutlook();
    ASSERT_TRUE(application);
    std::vector<Variant> ids{Variant(std::u16string_view(stored.entryId)),
                             Variant(std::u16string_view(stored.storeId))};
    Variant item = Call(Object(Get(application.Get(), u"Session")), u"GetItemFromID", ids);
    ASSERT_TRUE(Object(item));
    Variant none;
    std::vector<Variant> noArguments;
    EXPECT_EQ(InvokeByName(Object(item), u"Send", DISPATCH_METHOD, noArguments, none.ptr()),
              mapi::MAPI_E_NO_SUPPORT);  // not a meeting yet
    Variant recipients = Get(Object(item), u"Recipients");
    Call(Object(recipients), u"Add", {Variant("bob")});
    Call(Object(recipients), u"Add", {Variant("room1@example.com")});
    EXPECT_EQ(Get(Object(recipients), u"Count").get().lVal, 2);
    EXPECT_EQ(Text(Get(Object(Call(Object(recipients), u"Item", {Variant(LONG{1})},
                                   DISPATCH_PROPERTYGET)),
                       u"Address")),
              u"bob@example.com");
    std::vector<Variant> meeting{Variant(LONG{1})};
    ASSERT_EQ(InvokeByName(Object(item), u"MeetingStatus", DISPATCH_PROPERTYPUT, meeting, nullptr),
              S_OK);
    EXPECT_EQ(Get(Object(item), u"MeetingStatus").get().lVal, 1);
    Call(Object(item), u"Send");

    mapi::MAPIINIT_0 init{mapi::MAPI_INIT_VERSION, mapi::MAPI_MULTITHREAD_NOTIFICATIONS};
    ASSERT_EQ(mapi::MAPIInitialize(&init), S_OK);
    {
        std::unique_ptr<desk::DeskSession> session;
        ASSERT_EQ(desk::DeskSession::Logon(&session), S_OK);
        for (const char* attendee : {"Mailbox - Bob", "Mailbox - Meeting Room 1"}) {
            SCOPED_TRACE(attendee);
            const desk::FolderInfo* calendar =
                session->FindFolderByPath(QStringLiteral("\\%1\\Calendar").arg(attendee));
            ASSERT_NE(calendar, nullptr);
            std::vector<desk::ItemRow> rows;
            ASSERT_EQ(session->ReadRows(*calendar, &rows), S_OK);
            auto received = std::count_if(rows.begin(), rows.end(), [&](const desk::ItemRow& r) {
                return r.appointment.meetingStatus == 3 &&
                       r.appointment.subject.toStdU16String() == stored.subject;
            });
            EXPECT_EQ(received, 1);
        }
    }
    mapi::MAPIUninitialize();
}

// An add-in's lasting popup outlives desk (a stale menu at the next start); temporary controls
// do not. Its button's Click goes to whoever holds the button now.
TEST_F(DeskObjectModelTest, ControlsNotTemporaryShowAgainAtTheNextStart) {
    auto offered = root_.path() / "com" / "active" / win::GuidToString(desk::CLSID_OutlookApplication);
    const std::string bar = "ActiveExplorer.CommandBars.Item(\"Menu Bar\")";
    {
        ChildProcess desk(DESK_PROGRAM, {}, {"QT_QPA_PLATFORM=offscreen"});
        ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(offered); }));
        EXPECT_EQ(Comcall(bar + ".Controls.Add(10, , , 8).Tag = \"OlGroup\"; " +
                          bar + ".FindControl(, , \"OlGroup\").Caption = \"&Plenara\"; " +
                          bar + ".FindControl(, , \"OlGroup\").Controls.Add(1).Tag = \"wizard\"; " +
                          bar + ".Controls.Add(10, , , , true).Tag = \"temporary\"; " +
                          bar + ".Controls.Count; ActiveExplorer.Close"),
                      "9\n");
        EXPECT_EQ(desk.Wait(), 0);
    }
    ChildProcess desk(DESK_PROGRAM, {}, {"QT_QPA_PLATFORM=offscreen"});
    ASSERT_TRUE(Eventually([&] { return DeskRuns() && std::filesystem::exists(offered); }));
    ComPtr<IDispatch> application = StartOutlook();
    ASSERT_TRUE(application);
    Variant menu = Call(Object(Get(Object(Call(application.Get(), u"ActiveExplorer")), u"CommandBars")),
                        u"Item", {Variant("Menu Bar")});
    auto find = [&](const char* tag) {
        return Call(Object(menu), u"FindControl",
                    {Variant::Missing(), Variant::Missing(), Variant(tag), Variant::Missing(), Variant(true)});
    };
    Variant stale = find("OlGroup");
    ASSERT_TRUE(Object(stale));
    EXPECT_EQ(Text(Get(Object(stale), u"Caption")), u"&Plenara");
    EXPECT_EQ(Get(Object(stale), u"Temporary").get().boolVal, VARIANT_FALSE);
    EXPECT_EQ(Text(Get(Object(Call(Object(Get(Object(menu), u"Controls")), u"Item", {Variant(LONG{8})})),
                       u"Caption")),
              u"&Plenara");
    EXPECT_EQ(Object(find("temporary")), nullptr);
    Variant wizard = find("wizard");
    ASSERT_TRUE(Object(wizard));
    auto sink = MakeObject<EventSink>(kButtonEvents);
    DWORD cookie = sink->Advise(Object(wizard));
    Call(Object(wizard), u"Execute");
    EXPECT_EQ(sink->events, std::vector<DISPID>{kClick});
    sink->Unadvise(cookie);
}

// A client whose sink on Explorers stops in its NewExplorer handler (it waits there without
// serving): while desk's event call to it is out, desk keeps running its event loop (a second
// start of desk gets its window, which another client counts) and SIGTERM ends it at once.
TEST_F(DeskObjectModelTest, ASinkThatDoesNotAnswerFreezesNeitherDeskNorItsEnd) {
    // A limit far beyond the test: the event call is still out when desk is asked to end.
    ChildProcess desk(DESK_PROGRAM, {"-Embedding"},
                      {"QT_QPA_PLATFORM=offscreen", "STANDIN_EVENT_CALL_LIMIT_MS=600000"});
    auto offered =
        root_.path() / "com" / "active" / win::GuidToString(desk::CLSID_OutlookApplication);
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(offered); }));

    win::UniqueHandle advised(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
    win::UniqueHandle entered(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
    win::UniqueHandle release(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
    std::thread client([&] {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        {
            ComPtr<IDispatch> application = StartOutlook();
            Variant explorers = application ? Get(application.Get(), u"Explorers") : Variant();
            auto sink = MakeObject<EventSink>(kExplorersEvents);
            sink->onEvent = [&](DISPID) {
                win::SetEvent(entered.get());
                win::WaitForSingleObject(release.get(), 90000);  // not serving
            };
            if (Object(explorers) && sink->Advise(Object(explorers)) != 0)
                win::SetEvent(advised.get());
            win::HANDLE until[] = {release.get()};
            DWORD index = 0;
            CoWaitForMultipleHandles(0, 90000, 1, until, &index);
        }
        CoUninitialize();
    });
    auto finish = [&] {
        win::SetEvent(release.get());
        client.join();
    };
    if (win::WaitForSingleObject(advised.get(), 20000) != win::WAIT_OBJECT_0) {
        finish();
        FAIL() << "the client could not advise its sink";
    }
    // A second start of desk opens an explorer, whose NewExplorer event waits for the sink.
    EXPECT_EQ(ChildProcess(DESK_PROGRAM, {}, {"QT_QPA_PLATFORM=offscreen"}).Wait(), 0);
    EXPECT_EQ(win::WaitForSingleObject(entered.get(), 20000), win::WAIT_OBJECT_0);
    // Meanwhile a third start gets its window too, and another client hears of both.
    EXPECT_EQ(ChildProcess(DESK_PROGRAM, {}, {"QT_QPA_PLATFORM=offscreen"}).Wait(), 0);
    EXPECT_TRUE(Eventually([] { return Comcall("Explorers.Count") == "2\n"; }));

    // SIGTERM ends desk although the event call is still out. Should it not, desk is killed
    // after a bound that only a hang reaches, and its exit code says so.
    win::UniqueHandle ended(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
    const pid_t pid = desk.pid();
    std::thread watchdog([&] {
        if (win::WaitForSingleObject(ended.get(), 30000) != win::WAIT_OBJECT_0) kill(pid, SIGKILL);
    });
    EXPECT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(desk.Wait(), 0);
    win::SetEvent(ended.get());
    watchdog.join();
    finish();
}

void SetMenuBarRebuild(DWORD on) {
    win::RegKey key;
    ASSERT_EQ(key.Create(win::HKEY_CURRENT_USER, desk::kOptionsKey), win::ERROR_SUCCESS);
    ASSERT_EQ(win::RegSetValueEx(key.get(), desk::kRebuildMenuBarValue, win::REG_DWORD,
                                 reinterpret_cast<const win::BYTE*>(&on), sizeof on),
              win::ERROR_SUCCESS);
}

// With 11.x the setting makes a folder switch build the menu bar afresh, without add-ins'
// controls; with 12.x the bar is kept whatever the setting says.
TEST_F(DeskObjectModelTest, AFolderSwitchRebuildsTheMenuBarOnlyWhereSettingAndVersionSaySo) {
    struct Case {
        const char* version;
        DWORD rebuild;
        const char* afterSwitch;  // what FindControl gives for the add-in's popup
    };
    const Case cases[] = {{"11", 1, "Nothing\n"}, {"11", 0, "(object)\n"}, {"12", 1, "(object)\n"}};
    const std::string bar = "ActiveExplorer.CommandBars.Item(\"Menu Bar\")";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version + std::to_string(c.rebuild));
        ASSERT_EQ(ChildProcess(DESK_PROGRAM, {"--register", "--outlook-version", c.version}).Wait(), 0);
        SetMenuBarRebuild(c.rebuild);
        EXPECT_EQ(Comcall("Explorers.Add; " + bar + ".Controls.Add(10, , , , true).Tag = \"OlGroup\"; " +
                          "ActiveExplorer.CurrentFolder = Session.GetDefaultFolder(3); " + bar +
                          ".FindControl(, , \"OlGroup\"); ActiveExplorer.Close"),
                  std::string("(object)\n") + c.afterSwitch);
        EXPECT_TRUE(Eventually([] { return !DeskRuns(); }));
    }

    // FolderSwitch comes after the rebuild: the add-in finds its menu gone and adds it again.
    ASSERT_EQ(ChildProcess(DESK_PROGRAM, {"--register", "--outlook-version", "11"}).Wait(), 0);
    SetMenuBarRebuild(1);
    ComPtr<IDispatch> application = StartOutlook();
    ASSERT_TRUE(application);
    Variant explorer = Call(Object(Get(application.Get(), u"Explorers")), u"Add");
    Variant menu = Call(Object(Get(Object(explorer), u"CommandBars")), u"Item", {Variant("Menu Bar")});
    auto addMenu = [&] {
        Variant popup = Call(Object(Get(Object(menu), u"Controls")), u"Add",
                             {Variant(LONG{10}), Variant::Missing(), Variant::Missing(), Variant::Missing(),
                              Variant(true)});
        Call(Object(popup), u"Tag", {Variant("OlGroup")}, DISPATCH_PROPERTYPUT);
    };
    auto findMenu = [&] {
        return Object(Call(Object(menu), u"FindControl", {Variant::Missing(), Variant::Missing(), Variant("OlGroup")}));
    };
    addMenu();
    auto sink = MakeObject<EventSink>(kExplorerEvents);
    bool foundInEvent = true;
    sink->onEvent = [&](DISPID id) {
        if (id != kFolderSwitch) return;
        foundInEvent = findMenu() != nullptr;
        if (!foundInEvent) addMenu();
    };
    DWORD cookie = sink->Advise(Object(explorer));
    Variant deleted = Call(Object(Get(application.Get(), u"Session")), u"GetDefaultFolder", {Variant(LONG{3})});
    Call(Object(explorer), u"CurrentFolder", {deleted}, DISPATCH_PROPERTYPUT);
    EXPECT_EQ(sink->events, std::vector<DISPID>{kFolderSwitch});
    EXPECT_FALSE(foundInEvent);
    EXPECT_NE(findMenu(), nullptr);
    sink->Unadvise(cookie);
    Call(Object(explorer), u"Close");
}

// Desk.Driver from scripts (comcall): windows, folders, menus, pictures; and an item that a
// client displays in desk started without a window: desk stays while the editor is open, and
// what the editor saves reaches the store.
TEST_F(DeskObjectModelTest, TheDriverWorksWindowsAndEditorsForScripts) {
    StoredItem stored = FirstAppointment();
    std::string entryId = QString::fromStdU16String(stored.entryId).toStdString();
    ChildProcess desk(DESK_PROGRAM, {"-Embedding"}, {"QT_QPA_PLATFORM=offscreen"});
    auto offered = root_.path() / "com" / "active" / win::GuidToString(desk::CLSID_OutlookApplication);
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(offered); }));
    std::string picture = (root_.path() / "explorer.png").string();
    EXPECT_EQ(Comcall("Windows; OpenExplorer(\"Mailbox - Ann/Deleted Items\"); Windows; "
                      "SwitchFolder(1, \"\\\\\\\\Mailbox - Ann\\\\Calendar\"); "  // backslashes escaped for comcall
                      "ClickMenu(1, \"Menu Bar/&File/New &Window\")",
                      "Desk.Driver"),
              "\n1\nexplorer: Deleted Items - Mailbox - Ann - Desk\n");
    // The click runs once its call has answered.
    EXPECT_TRUE(Eventually([] {
        return Comcall("Windows", "Desk.Driver") == "explorer: Calendar - Mailbox - Ann - Desk\nexplorer: Calendar - Mailbox - Ann - Desk\n";
    }));
    EXPECT_EQ(Comcall("Screenshot(1, \"" + picture + "\")", "Desk.Driver"), "");
    QImage shot(QString::fromStdString(picture));
    EXPECT_GT(shot.width(), 600);
    std::string menus = Comcall("MenuText(2)", "Desk.Driver");
    EXPECT_EQ(menus.substr(0, menus.find("&Edit")), "&File\n  &New Appointment\n  New All Day &Event\n"
                                                   "  New &Window\n  -\n  &Import Calendar File...\n"
                                                   "  Export Calendar &File...\n  -\n  &Close\n  E&xit\n");

    EXPECT_EQ(Comcall("Session.GetItemFromID(\"" + entryId + "\").Display; Explorers.Count"), "2\n");
    std::string editor = "editor: " + QString::fromStdU16String(stored.subject).toStdString() + " - Appointment";
    EXPECT_EQ(Comcall("CloseWindow(2); CloseWindow(1); Windows; EditorSubject(1)", "Desk.Driver"),
              editor + "\n" + QString::fromStdU16String(stored.subject).toStdString() + "\n");
    EXPECT_TRUE(DeskRuns());  // no explorer, no client: the editor keeps desk
    EXPECT_EQ(Comcall("EditorSubject(1) = \"Moved to Friday\"; SaveEditor(1); Windows", "Desk.Driver"), "\n");
    EXPECT_EQ(desk.Wait(), 0);  // the editor has gone, and so has the client
    EXPECT_EQ(Comcall("Session.GetItemFromID(\"" + entryId + "\").Subject"), "Moved to Friday\n");
}

// Every failure reaches the client in words (comcall prints the member, the description and
// the result): wrong argument counts, unknown members, bad indexes and arguments, and a call
// to a desk that has gone. Folders have Items; GetDefaultFolder knows every standard folder.
TEST_F(DeskObjectModelTest, FailuresAreDescribedAndArgumentCountsChecked) {
    const std::string calendar = "Session.GetDefaultFolder(9)";
    const std::pair<std::string, std::string> cases[] = {
        {"Version(1, 2, 3)",
         "comcall: Version(1, 2, 3): Version: It takes no arguments, not 3. (0x8002000E)\n"},
        {"Session.GetDefaultFolder",
         "comcall: Session.GetDefaultFolder: GetDefaultFolder: It takes 1 "
         "argument, not 0. (0x8002000E)\n"},
        {"Explorers.Add(\"nonsense\")",
         "comcall: Explorers.Add(\"nonsense\"): Add: The first argument must be a folder of this "
         "profile. (0x80070057)\n"},
        {calendar + ".Nothing", "comcall: " + calendar +
                                    ".Nothing: Nothing: The object has no member "
                                    "\"Nothing\". (0x80020003)\n"},
        {"Version = \"1\"",
         "comcall: Version = \"1\": Version: The property is read-only. (0x80020003)\n"},
        {"Explorers.Item(5)",
         "comcall: Explorers.Item(5): Item: There is no item at this index or "
         "with this name. (0x8002000B)\n"},
        {"Session.GetDefaultFolder(7)",
         "comcall: Session.GetDefaultFolder(7): GetDefaultFolder: 7 is not the number of a default "
         "folder (3 to 6, 9 to 13, 16). (0x80070057)\n"},
        {"Session.GetFolderFromID(\"00\")",
         "comcall: Session.GetFolderFromID(\"00\"): GetFolderFromID: The folder or item was not "
         "found. (0x8004010F)\n"},
        {calendar + ".Items.Item(99)", "comcall: " + calendar +
                                           ".Items.Item(99): Item: There is no "
                                           "item 99; the folder holds 10. (0x8002000B)\n"},
        // What works: a folder's items, and every standard folder.
        {calendar + ".Items.Count; " + calendar + ".Items.Item(1).Subject", "10\nTeam meeting\n"},
        {"Session.GetDefaultFolder(3).Name; Session.GetDefaultFolder(4).Name; "
         "Session.GetDefaultFolder(5).Name; Session.GetDefaultFolder(6).Name; "
         "Session.GetDefaultFolder(10).Name; Session.GetDefaultFolder(11).Name; "
         "Session.GetDefaultFolder(12).Name; Session.GetDefaultFolder(13).Name; "
         "Session.GetDefaultFolder(16).Name",
         "Deleted Items\nOutbox\nSent Items\nInbox\nContacts\nJournal\nNotes\nTasks\nDrafts\n"},
    };
    for (const auto& [statements, expected] : cases) {
        // comcall's errors go to stderr.
        EXPECT_EQ(Comcall(statements, "Outlook.Application", true), expected) << statements;
    }

    // A desk that went away: the proxy says so in words. The desk that comcall started ends
    // first (it stays a few seconds after its last client), so that the one started here is
    // the one that serves and is killed.
    auto offered =
        root_.path() / "com" / "active" / win::GuidToString(desk::CLSID_OutlookApplication);
    ASSERT_TRUE(Eventually([&] { return !std::filesystem::exists(offered); }));
    ChildProcess desk(DESK_PROGRAM, {}, {"QT_QPA_PLATFORM=offscreen"});
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(offered); }));
    ComPtr<IDispatch> application = StartOutlook();
    ASSERT_TRUE(application);
    desk.Kill();
    std::vector<Variant> none;
    Variant version;
    EXPECT_EQ(
        InvokeByName(application.Get(), u"Version", DISPATCH_PROPERTYGET, none, version.ptr()),
        RPC_E_DISCONNECTED);
    ComPtr<IErrorInfo> info;
    ASSERT_EQ(GetErrorInfo(0, info.Put()), S_OK);
    Bstr description;
    ASSERT_EQ(info->GetDescription(description.Put()), S_OK);
    EXPECT_EQ(description.utf8(),
              "The program that served this object has ended, or it has let the object go.");
}

// The explorers of the running desk, through the object it offers (no desk is started for
// this); -1 while none offers it.
long RunningExplorerCount() {
    ComPtr<IUnknown> running;
    if (FAILED(GetActiveObject(desk::CLSID_OutlookApplication, nullptr, running.Put()))) return -1;
    auto application = QueryTo<IDispatch>(running.Get());
    std::vector<Variant> none;
    Variant explorers, count;
    if (!application ||
        FAILED(InvokeByName(application.Get(), u"Explorers", DISPATCH_PROPERTYGET, none,
                            explorers.ptr())) ||
        explorers.type() != VT_DISPATCH ||
        FAILED(InvokeByName(explorers.get().pdispVal, u"Count", DISPATCH_PROPERTYGET, none,
                            count.ptr())))
        return -1;
    return count.type() == VT_I4 ? count.get().lVal : -1;
}

// Closes the running desk's explorers; it ends once they and this process's references have gone.
void CloseRunningExplorers() {
    ComPtr<IUnknown> running;
    ASSERT_EQ(GetActiveObject(desk::CLSID_OutlookApplication, nullptr, running.Put()), S_OK);
    auto application = QueryTo<IDispatch>(running.Get());
    std::vector<Variant> none;
    Variant explorer;
    ASSERT_EQ(
        InvokeByName(application.Get(), u"ActiveExplorer", DISPATCH_METHOD, none, explorer.ptr()),
        S_OK);
    ASSERT_EQ(explorer.type(), VT_DISPATCH);
    EXPECT_EQ(InvokeByName(explorer.get().pdispVal, u"Close", DISPATCH_METHOD, none, nullptr),
              S_OK);
}

// A client starts desk through COM (-Embedding) and a person starts desk 50-100 ms later,
// while that desk starts, serves its client or ends after it: the person's window appears
// every time, exactly one, and the client gets its answer.
TEST_F(DeskObjectModelTest, AStartDuringAStartByAClientAlwaysGetsItsWindow) {
    for (int run = 0; run < 50; ++run) {
        SCOPED_TRACE(testing::Message() << "run " << run);
        ASSERT_TRUE(Eventually([] { return !DeskRuns(); }));
        ChildProcess client(COMCALL_PROGRAM, {"Outlook.Application", "Version"});
        std::this_thread::sleep_for(
            std::chrono::milliseconds(50 + run % 51));  // the person's delay
        ChildProcess person(DESK_PROGRAM, {}, {"QT_QPA_PLATFORM=offscreen"});
        EXPECT_EQ(client.Wait(), 0);
        ASSERT_TRUE(Eventually([] { return RunningExplorerCount() >= 1; }));
        EXPECT_EQ(RunningExplorerCount(), 1);
        CloseRunningExplorers();
        EXPECT_EQ(person.Wait(), 0);  // it handed over and ended, or it ran and has closed
    }
}

// A desk started by COM whose client never comes (it reached another desk, or gave up)
// ends by itself.
TEST_F(DeskObjectModelTest, ADeskStartedByComWithoutAClientEnds) {
    ChildProcess orphan(DESK_PROGRAM, {"-Embedding"}, {"QT_QPA_PLATFORM=offscreen"});
    auto offered =
        root_.path() / "com" / "active" / win::GuidToString(desk::CLSID_OutlookApplication);
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(offered); }));
    EXPECT_TRUE(Eventually([] { return !DeskRuns(); }));
    EXPECT_EQ(orphan.Wait(), 0);
}

// A desk that holds the mutex but does not answer (its event loop stopped) is replaced by
// the next start, which shows its window.
TEST_F(DeskObjectModelTest, ADeskThatDoesNotAnswerIsReplacedByTheNextStart) {
    ChildProcess survivor(DESK_PROGRAM, {"-Embedding"}, {"QT_QPA_PLATFORM=offscreen"});
    auto offered =
        root_.path() / "com" / "active" / win::GuidToString(desk::CLSID_OutlookApplication);
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(offered); }));
    ASSERT_EQ(kill(survivor.pid(), SIGSTOP), 0);
    ChildProcess person(DESK_PROGRAM, {}, {"QT_QPA_PLATFORM=offscreen"});
    EXPECT_EQ(survivor.Wait(), 128 + SIGKILL);
    ASSERT_TRUE(Eventually([] { return RunningExplorerCount() == 1; }));
    CloseRunningExplorers();
    EXPECT_EQ(person.Wait(), 0);
}

// Clients in processes of their own (comcall): desk ends once the last of them has gone and
// its last explorer has closed.
TEST_F(DeskObjectModelTest, DeskEndsWhenItsLastExplorerClosesAndItsClientsHaveGone) {
    // Started by COM: no window, and it ends with its client.
    EXPECT_EQ(Comcall("Version; Explorers.Count"), "11.0.0.8312\n0\n");
    EXPECT_TRUE(Eventually([] { return !DeskRuns(); }));

    // Started by the user with Outlook 2007's version: the client closes the only explorer.
    ASSERT_EQ(ChildProcess(DESK_PROGRAM, {"--register", "--outlook-version", "12"}).Wait(), 0);
    ChildProcess desk(DESK_PROGRAM, {}, {"QT_QPA_PLATFORM=offscreen"});
    auto offered = root_.path() / "com" / "active" / win::GuidToString(desk::CLSID_OutlookApplication);
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(offered); }));
    EXPECT_EQ(Comcall("Version; Explorers.Count; ActiveExplorer.Close"), "12.0.0.6423\n1\n");
    EXPECT_EQ(desk.Wait(), 0);
    EXPECT_FALSE(DeskRuns());
}

}  // namespace
