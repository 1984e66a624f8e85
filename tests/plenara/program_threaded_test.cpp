// The program in this process: start-up and its failures, the tray menu, and the explorer
// menu in desk running as another process (calls and events between the processes).
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTimer>

#include "app/automation.h"
#include "app/lib_velmora.h"
#include "app/settings.h"
#include "merge/database.h"
#include "program_fixture.h"
#include "ui/fake_explorers.h"

namespace plenara_test {
namespace {

using com::ComPtr;
using com::IDispatch;
using com::Variant;
using plenara::CallMethod;
using plenara::GetProperty;
using plenara::ObjectOf;
using plenara::PutProperty;
using plenara::TextOf;
namespace fs = std::filesystem;

void DeleteValue(win::HKEY root, const char* key, const char* name) {
    win::RegKey opened;
    if (opened.Open(root, key, win::KEY_ALL_ACCESS) == win::ERROR_SUCCESS) win::RegDeleteValue(opened.get(), name);
}

std::string Stored(plenara::CRegistry& registry, const char* name) {
    return plenara::ValueText(registry.GetValue(plenara::kPlenaraKey, name, std::string("<none>")));
}

// ---- start-up ---------------------------------------------------------------------------

TEST_F(ProgramTest, StartAsTheWholeCommandLineOpensTheWindowsRightAway) {
    struct Case {
        const char* commandLine;
        bool opens;
    } cases[] = {{"start", true}, {"START", true}, {"sTaRt", true}, {"start now", false}, {"", false}};
    int opened = 0;
    for (const Case& c : cases) {
        ASSERT_TRUE(Load(c.commandLine)) << c.commandLine;
        if (c.opens) ++opened;
        EXPECT_EQ(windows_.wizard, opened) << c.commandLine;  // no Plenara folder yet: the wizard
        EXPECT_TRUE(form_->iconShown());
        form_.reset();
    }
    EXPECT_EQ(windows_.panel, 0);
}

TEST_F(ProgramTest, SyncTimeSetsTheSynchronisationTimerAndIsWrittenBackWhenMissingOrNegative) {
    struct Case {
        const char* stored;  // nullptr: missing
        int interval;
        const char* afterwards;
    } cases[] = {{"0", 0, "0"}, {"45", 45000, "45"}, {nullptr, 10000, "10"}, {"-5", 10000, "10"}};
    for (const Case& c : cases) {
        plenara::CRegistry registry;
        if (c.stored)
            registry.SetValue(plenara::kPlenaraKey, "SyncTime", std::string(c.stored));
        else
            DeleteValue(win::HKEY_CURRENT_USER, plenara::kPlenaraKey, "SyncTime");
        ASSERT_TRUE(Load());
        EXPECT_EQ(form_->TimerSync.Interval(), c.interval) << (c.stored ? c.stored : "missing");
        EXPECT_FALSE(form_->TimerSync.Enabled());  // the merge engine arms it
        EXPECT_FALSE(form_->TimerSync.Armed());
        EXPECT_EQ(Stored(registry, "SyncTime"), c.afterwards);
        EXPECT_EQ(form_->TimerCheckOutlook.Interval(), 1000);
        EXPECT_TRUE(form_->TimerCheckOutlook.Armed());
        form_.reset();
    }
}

TEST_F(ProgramTest, ADebugSwitchNeverStopsStartUp) {
    plenara::CRegistry registry;
    registry.SetValue(plenara::kPlenaraKey, "Debug", std::string("abc"));
    EXPECT_TRUE(Load());
    EXPECT_FALSE(host_->debugLog);
    EXPECT_TRUE(prompt_.asked.empty());
}

TEST_F(ProgramTest, ADamagedRegistryShowsErrorLoadingRegistry) {
    form_ = std::make_unique<plenara::FrmMain>(*host_, windows_, "");
    {
        std::ofstream damage(root_.path() / "registry" / "HKCU.hive", std::ios::trunc);
        damage << "no hive";
    }
    EXPECT_FALSE(form_->LoadApplication());
    ASSERT_EQ(prompt_.asked.size(), 1u);
    EXPECT_EQ(prompt_.asked[0].text, "Error loading registry");
    EXPECT_EQ(prompt_.asked[0].title, "Plenara");
    EXPECT_FALSE(form_->iconShown());
}

TEST_F(ProgramTest, AMissingHelperLibraryShowsItsErrorAndStopsStartUp) {
    MakeHost(false);
    EXPECT_FALSE(Load());
    ASSERT_EQ(prompt_.asked.size(), 1u);
    EXPECT_EQ(prompt_.asked[0].text, "File not found: libNoSuchVelmora.so");
    EXPECT_EQ(prompt_.asked[0].buttons, plenara::PromptButtons::kOk);
    EXPECT_FALSE(form_->iconShown());
    EXPECT_FALSE(form_->appl()->database());  // start-up went no further
    EXPECT_FALSE(form_->TimerCheckOutlook.Armed());
}

TEST_F(ProgramTest, LaterFailuresAreLoggedWithTheirLineAndShowNoMessage) {
    // Without the Redemption-style layer start-up stops at the session's logon.
    ASSERT_EQ(RunChild(REGSVR32_TOOL, {"/s", "/u", REDEMPTION_LIBRARY}), 0);
    EXPECT_FALSE(Load());
    EXPECT_NE(LibraryLog().find("CAppl_Init() Line = 50"), std::string::npos) << LibraryLog();
    EXPECT_TRUE(prompt_.asked.empty());
    EXPECT_FALSE(form_->iconShown());
    EXPECT_FALSE(form_->TimerCheckOutlook.Armed());
}

// desk never registered (no Outlook version): no box, but the log and the start-up failure
// (which the program prints) say why and what to do.
TEST_F(ProgramTest, WithoutAnOutlookVersionStartUpEndsWithoutABoxAndSaysWhy) {
    DeleteValue(win::HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Office\\Outlook", "Version");
    EXPECT_FALSE(Load());
    EXPECT_TRUE(prompt_.asked.empty());
    EXPECT_NE(LibraryLog().find("CAppl_Init() Line = 50: The Outlook version is unknown"),
              std::string::npos)
        << LibraryLog();
    ASSERT_NE(form_->appl(), nullptr);
    EXPECT_NE(form_->appl()->startFailure().hint.find("run desk --register"), std::string::npos);
}

// ---- the tray menu ----------------------------------------------------------------------

std::vector<std::string> Captions(plenara::FrmMain& form) {
    std::vector<std::string> captions;
    for (size_t i = 1; i < form.entries().size(); ++i) {
        QAction* entry = form.entries()[i];
        captions.push_back(entry->isSeparator() ? "-" : entry->text().toStdString());
    }
    return captions;
}

// Ann's Deleted Items recorded as a Plenara folder: its (EntryID, StoreID).
std::pair<std::string, std::string> AddDeletedItemsAsPlenaraFolder(plenara::FrmMain& form) {
    ComPtr<rdo::IRDOFolder> deleted;
    EXPECT_EQ(form.appl()->session()->GetDefaultFolder(rdo::olFolderDeletedItems, deleted.Put()), com::S_OK);
    com::Bstr entryId, storeId;
    if (deleted) {
        deleted->get_EntryID(entryId.Put());
        deleted->get_StoreID(storeId.Put());
    }
    form.appl()->database()->AddGroup(entryId.utf8(), storeId.utf8(), 1);
    return {entryId.utf8(), storeId.utf8()};
}

const std::vector<std::string> kFixedEntries = {"New Plenara folder...", "Manage Plenara folders...", "-",
                                                "About Plenara", "-", "Hide this icon"};

TEST_F(ProgramTest, TheTrayMenuListsThePlenaraFoldersThenTheSixFixedEntries) {
    ASSERT_TRUE(Load());
    form_->FillMenu();
    EXPECT_EQ(Captions(*form_), kFixedEntries);

    // One folder that opens, one that no longer does (a separator in its place).
    auto [entryId, storeId] = AddDeletedItemsAsPlenaraFolder(*form_);
    form_->appl()->database()->AddGroup("00DEAD", storeId, 1);
    form_->FillMenu();
    std::vector<std::string> expected = {"Deleted Items", "-", "-"};
    expected.insert(expected.end(), kFixedEntries.begin(), kFixedEntries.end());
    EXPECT_EQ(Captions(*form_), expected);

    // The commands by their distance to the last entry.
    int last = static_cast<int>(form_->entries().size()) - 1;
    form_->MenuCommand(last - 5);
    EXPECT_EQ(windows_.wizard, 1);
    form_->MenuCommand(last - 4);
    EXPECT_EQ(windows_.panel, 1);
    form_->MenuCommand(last - 2);
    EXPECT_TRUE(Eventually([] {
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->objectName() == "VelmoraAbout" && window->isVisible()) return true;
        return false;
    }));
    form_->MenuCommand(last);
    EXPECT_FALSE(form_->iconShown());
    // A second start brings the icon back; with a Plenara folder it opens the panel.
    form_->appl()->SecondStart();
    EXPECT_TRUE(form_->iconShown());
    EXPECT_EQ(windows_.panel, 2);
}

TEST_F(ProgramTest, ALeftClickOpensTheMenuAfterTheDelayAndADoubleClickNever) {
    ASSERT_TRUE(Load());
    QElapsedTimer clock;
    clock.start();
    form_->TrayMessage(plenara::kTrayLeftDown);
    EXPECT_GE(clock.elapsed(), plenara::kDoubleClickDelayMs);
    EXPECT_TRUE(form_->menu().isVisible());
    form_->menu().hide();

    // The double-click arrives during the delay: a second start, no menu.
    QTimer::singleShot(100, [this] { form_->TrayMessage(plenara::kTrayLeftDoubleClick); });
    form_->TrayMessage(plenara::kTrayLeftDown);
    EXPECT_FALSE(form_->menu().isVisible());
    EXPECT_EQ(windows_.wizard, 1);

    // The flag was cleared: the next click opens the menu again; a right click at once.
    form_->TrayMessage(plenara::kTrayLeftDown);
    EXPECT_TRUE(form_->menu().isVisible());
    form_->menu().hide();
    clock.restart();
    form_->TrayMessage(plenara::kTrayRightDown);
    EXPECT_LT(clock.elapsed(), plenara::kDoubleClickDelayMs);
    EXPECT_TRUE(form_->menu().isVisible());
    form_->menu().hide();
    form_->TrayMessage(512);  // a mouse move: nothing
    EXPECT_FALSE(form_->menu().isVisible());
}

// ---- desk in another process ------------------------------------------------------------

// A client of desk's object model in this test, as a second add-in would be.
class DeskClient {
  public:
    DeskClient() : application_(plenara::CreateObject(u"Outlook.Application")) {}
    IDispatch* application() { return application_.Get(); }
    ComPtr<IDispatch> Explorers() { return ObjectOf(GetProperty(application_.Get(), u"Explorers")); }
    ComPtr<IDispatch> Explorer(long index) {
        return ObjectOf(CallMethod(Explorers().Get(), u"Item", {Variant(static_cast<com::LONG>(index))}));
    }
    static ComPtr<IDispatch> MenuBar(IDispatch* explorer) {
        ComPtr<IDispatch> bars = ObjectOf(GetProperty(explorer, u"CommandBars"));
        return ObjectOf(CallMethod(bars.Get(), u"Item", {Variant("Menu Bar")}));
    }
    static ComPtr<IDispatch> Controls(IDispatch* owner) { return ObjectOf(GetProperty(owner, u"Controls")); }
    static long Count(IDispatch* collection) { return plenara::LongOf(GetProperty(collection, u"Count")); }
    static ComPtr<IDispatch> Item(IDispatch* collection, long index) {
        return ObjectOf(CallMethod(collection, u"Item", {Variant(static_cast<com::LONG>(index))}));
    }
    // The captions of the menu bar's controls tagged "OlGroup".
    static std::vector<std::string> PlenaraMenus(IDispatch* explorer) {
        ComPtr<IDispatch> controls = Controls(MenuBar(explorer).Get());
        std::vector<std::string> captions;
        for (long i = 1; i <= Count(controls.Get()); ++i) {
            ComPtr<IDispatch> control = Item(controls.Get(), i);
            if (TextOf(GetProperty(control.Get(), u"Tag")) == plenara::kMenuTag)
                captions.push_back(TextOf(GetProperty(control.Get(), u"Caption")));
        }
        return captions;
    }

  private:
    ComPtr<IDispatch> application_;
};

// desk runs and offers its objects (a client created before would start a second desk).
bool WaitForDesk() {
    auto offered = [] {
        std::error_code error;
        fs::path active = fs::path(getenv("STANDIN_ROOT")) / "com" / "active";
        return DeskRuns() && !fs::is_empty(active, error) && !error;
    };
    return Eventually(offered);
}

// Ends desk as a session's end does (SIGTERM), for tests that are not about its own end.
int EndDesk(testing_support::ChildProcess& desk) {
    kill(desk.pid(), SIGTERM);
    return desk.Wait();
}

bool Attached(plenara::FrmMain& form, size_t explorers) {
    plenara::clsFakeExplorers* fake = form.appl()->fakeExplorers();
    return fake != nullptr && fake->attached() && fake->explorerCount() == explorers;
}

TEST_F(ProgramTest, EveryExplorerGetsItsMenuAndTheLastOneClosingLetsDeskEnd) {
    testing_support::ChildProcess desk(DESK_PROGRAM, {});
    ASSERT_TRUE(WaitForDesk());
    ASSERT_TRUE(Load());
    ASSERT_TRUE(Eventually([&] { return Attached(*form_, 1); }));
    {
        DeskClient client;
        ComPtr<IDispatch> first = client.Explorer(1);
        EXPECT_EQ(DeskClient::PlenaraMenus(first.Get()), std::vector<std::string>{"&Plenara"});
        // Before = n - 1: in front of the menu bar's second-to-last entry; temporary.
        ComPtr<IDispatch> controls = DeskClient::Controls(DeskClient::MenuBar(first.Get()).Get());
        long n = DeskClient::Count(controls.Get());
        ComPtr<IDispatch> popup = DeskClient::Item(controls.Get(), n - 2);
        EXPECT_EQ(TextOf(GetProperty(popup.Get(), u"Caption")), "&Plenara");
        EXPECT_NE(plenara::LongOf(GetProperty(popup.Get(), u"Temporary")), 0);
        ComPtr<IDispatch> buttons = DeskClient::Controls(popup.Get());
        ASSERT_EQ(DeskClient::Count(buttons.Get()), 3);
        std::vector<std::string> captions;
        for (long i = 1; i <= 3; ++i)
            captions.push_back(TextOf(GetProperty(DeskClient::Item(buttons.Get(), i).Get(), u"Caption")));
        EXPECT_EQ(captions, (std::vector<std::string>{"&New Plenara folder...", "&Manage Plenara folders...",
                                                      "&About Plenara"}));
        EXPECT_NE(plenara::LongOf(GetProperty(DeskClient::Item(buttons.Get(), 3).Get(), u"BeginGroup")), 0);

        // A click runs the button's command in the host.
        CallMethod(DeskClient::Item(buttons.Get(), 1).Get(), u"Execute");
        EXPECT_EQ(windows_.wizard, 1);
        CallMethod(DeskClient::Item(buttons.Get(), 2).Get(), u"Execute");
        EXPECT_EQ(windows_.panel, 1);

        // A second window gets a menu of its own.
        CallMethod(client.Explorers().Get(), u"Add");
        ASSERT_TRUE(Eventually([&] { return Attached(*form_, 2); }));
        EXPECT_EQ(DeskClient::PlenaraMenus(client.Explorer(2).Get()), std::vector<std::string>{"&Plenara"});

        // Closing one leaves the other's menu working.
        CallMethod(client.Explorer(2).Get(), u"Close");
        ASSERT_TRUE(Eventually([&] { return Attached(*form_, 1); }));
        CallMethod(DeskClient::Item(buttons.Get(), 2).Get(), u"Execute");
        EXPECT_EQ(windows_.panel, 2);
        CallMethod(client.Explorer(1).Get(), u"Close");
    }
    // The last window closed: the host lets go of desk, and desk ends.
    EXPECT_TRUE(Eventually([&] { return !form_->appl()->fakeExplorers()->attached(); }));
    ASSERT_TRUE(Eventually([] { return !DeskRuns(); }));  // events keep running meanwhile
    EXPECT_EQ(desk.Wait(), 0);
    EXPECT_TRUE(Eventually([&] { return form_->appl()->fakeExplorers() == nullptr; }));
}

// The helper library's pages open the wizard through the callback that start-up sets.
TEST_F(ProgramTest, TheHelperLibrarysWizardCallbackOpensTheWizard) {
    ASSERT_TRUE(Load());
    plenara::Callback_ShowWizard();
    EXPECT_EQ(windows_.wizard, 1);
    form_.reset();
    plenara::Callback_ShowWizard();  // after the end nothing is called
    EXPECT_EQ(windows_.wizard, 1);
}

// A second start arrives inside the desk watch; the window it opens runs its own event loop,
// in which the watch must go on noticing desk's start and end.
TEST_F(ProgramTest, AWindowThatASecondStartOpensLeavesTheDeskWatchRunning) {
    ASSERT_TRUE(Load());
    bool sawStart = false, sawEnd = false;
    windows_.whileWizardOpen = [&] {
        testing_support::ChildProcess desk(DESK_PROGRAM, {});
        sawStart = Eventually([&] { return form_->appl()->context().outlookRunning; });
        EndDesk(desk);
        sawEnd = Eventually([&] { return !form_->appl()->context().outlookRunning; });
    };
    win::UniqueHandle event(win::CreateEvent(win::FALSE, win::FALSE, plenara::kNewStartEvent));
    ASSERT_TRUE(event);
    win::SetEvent(event.get());
    ASSERT_TRUE(Eventually([&] { return windows_.wizard == 1; })) << windows_.panel;
    EXPECT_TRUE(sawStart);
    EXPECT_TRUE(sawEnd);
}

TEST_F(ProgramTest, DeskStartedWithoutAWindowGetsTheMenuWhenItsFirstExplorerOpens) {
    plenara::CRegistry registry;
    registry.SetValue(plenara::kPlenaraKey, "Debug", std::string("1"));
    testing_support::ChildProcess desk(DESK_PROGRAM, {"-Embedding"});
    ASSERT_TRUE(WaitForDesk());
    ASSERT_TRUE(Load());
    ASSERT_TRUE(Eventually([&] { return Attached(*form_, 0); }));
    DeskClient client;
    ComPtr<IDispatch> explorer = ObjectOf(CallMethod(client.Explorers().Get(), u"Add"));
    ASSERT_TRUE(Eventually([&] { return Attached(*form_, 1); }));
    EXPECT_EQ(DeskClient::PlenaraMenus(explorer.Get()), std::vector<std::string>{"&Plenara"});
    CallMethod(explorer.Get(), u"Close");

    // The steps in the debug log, in order.
    std::string log = ReadFile(std::filesystem::path(host_->myDir) / "debug.log");
    size_t at = 0;
    for (const char* step : {"Step=1     Note=Before InitOL", "Sub/Func clsFakeExplorer_Class_Initialize():",
                             "Step=4     Note=Outlook started withaut explorer", "Sub/Func clsFakeExplorer_Init():",
                             "Sub/Func clsFakeExplorer_AddMenu():", "Step=9     Note=END_clsFakeExplorer_AddMenu()",
                             "Step=4     Note=END_clsFakeExplorer_Init()"}) {
        at = log.find(step, at);
        EXPECT_NE(at, std::string::npos) << step << "\n" << log;
    }
}

TEST_F(ProgramTest, WindowsOpenBeforeTheHostAttachesGetTheMenuToo) {
    testing_support::ChildProcess desk(DESK_PROGRAM, {});
    ASSERT_TRUE(WaitForDesk());
    DeskClient client;
    CallMethod(client.Explorers().Get(), u"Add");
    ASSERT_TRUE(Load());
    ASSERT_TRUE(Eventually([&] { return Attached(*form_, 2); }));
    for (long i = 1; i <= 2; ++i)
        EXPECT_EQ(DeskClient::PlenaraMenus(client.Explorer(i).Get()), std::vector<std::string>{"&Plenara"});
}

// A stale menu is replaced; a menu dropped from the menu bar comes back on a folder switch
// before version 12 only.
TEST_F(ProgramTest, AStaleMenuIsReplacedAndAFolderSwitchRepairsTheMenuBefore12) {
    {
        // A desk session ends leaving a popup tagged "OlGroup" that is not temporary: desk
        // keeps it for the next start, as a crashed add-in's menu would stay.
        testing_support::ChildProcess desk(DESK_PROGRAM, {});
        ASSERT_TRUE(WaitForDesk());
        {
            DeskClient client;
            ComPtr<IDispatch> explorer = client.Explorer(1);
            ComPtr<IDispatch> controls = DeskClient::Controls(DeskClient::MenuBar(explorer.Get()).Get());
            ComPtr<IDispatch> stale = ObjectOf(CallMethod(controls.Get(), u"Add", {Variant(com::LONG{10})}));
            PutProperty(stale.Get(), u"Caption", Variant("Stale"));
            PutProperty(stale.Get(), u"Tag", Variant(plenara::kMenuTag));
            CallMethod(explorer.Get(), u"Close");
            // The closed window leaves its lasting controls in desk's file.
            ASSERT_TRUE(Eventually([&] { return DeskClient::Count(client.Explorers().Get()) == 0; }));
        }
        EXPECT_EQ(EndDesk(desk), 0);
    }
    bool first = true;
    for (const char* version : {"11", "12"}) {
        SCOPED_TRACE(version);
        ASSERT_EQ(RunChild(DESK_PROGRAM, {"--register", "--outlook-version", version}), 0);
        testing_support::ChildProcess desk(DESK_PROGRAM, {});
        ASSERT_TRUE(WaitForDesk());
        {
            DeskClient client;
            ComPtr<IDispatch> explorer = client.Explorer(1);
            if (std::exchange(first, false)) {
                EXPECT_EQ(DeskClient::PlenaraMenus(explorer.Get()), std::vector<std::string>{"Stale"});
            }

            ASSERT_TRUE(Load());
            ASSERT_TRUE(Eventually([&] { return Attached(*form_, 1); }));
            EXPECT_EQ(DeskClient::PlenaraMenus(explorer.Get()), std::vector<std::string>{"&Plenara"});

            // Another program drops the menu; the user switches folders.
            ComPtr<IDispatch> menu = ObjectOf(CallMethod(DeskClient::MenuBar(explorer.Get()).Get(), u"FindControl",
                                                         {Variant::Missing(), Variant::Missing(),
                                                          Variant(plenara::kMenuTag)}));
            CallMethod(menu.Get(), u"Delete");
            ComPtr<IDispatch> ns = ObjectOf(GetProperty(client.application(), u"Session"));
            Variant deleted = CallMethod(ns.Get(), u"GetDefaultFolder", {Variant(com::LONG{3})});
            PutProperty(explorer.Get(), u"CurrentFolder", deleted);
            plenara::DoEvents();
            EXPECT_EQ(DeskClient::PlenaraMenus(explorer.Get()).size(), std::string(version) == "11" ? 1u : 0u);
        }
        form_.reset();
        EXPECT_EQ(EndDesk(desk), 0);
    }
}

TEST_F(ProgramTest, ShowingAFolderWhileDeskIsClosedStartsItAndShowsTheFolder) {
    ASSERT_TRUE(Load());
    auto [entryId, storeId] = AddDeletedItemsAsPlenaraFolder(*form_);
    form_->FillMenu();
    ASSERT_EQ(form_->entries()[1]->text().toStdString(), "Deleted Items");
    form_->menu().actions().at(0)->trigger();  // ShowFolder(1): desk is not running
    EXPECT_EQ(form_->appl()->context().folderToShow, entryId);

    ASSERT_TRUE(Eventually([&] { return Attached(*form_, 1); }, 30));
    EXPECT_TRUE(form_->appl()->context().folderToShow.empty());
    DeskClient client;
    ComPtr<IDispatch> active = ObjectOf(CallMethod(client.application(), u"ActiveExplorer"));
    ComPtr<IDispatch> shown = ObjectOf(GetProperty(active.Get(), u"CurrentFolder"));
    EXPECT_EQ(TextOf(GetProperty(shown.Get(), u"Name")), "Deleted Items");

    // While desk runs the folder is shown in its active window.
    PutProperty(active.Get(), u"CurrentFolder",
                CallMethod(ObjectOf(GetProperty(client.application(), u"Session")).Get(), u"GetDefaultFolder",
                           {Variant(com::LONG{9})}));
    form_->ShowFolder(1);
    shown = ObjectOf(GetProperty(active.Get(), u"CurrentFolder"));
    EXPECT_EQ(TextOf(GetProperty(shown.Get(), u"Name")), "Deleted Items");
    CallMethod(active.Get(), u"Close");
}

}  // namespace
}  // namespace plenara_test
