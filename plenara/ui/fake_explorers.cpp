/*
 * Puts the add-in's popup menu into every desk window and keeps it there. clsFakeExplorers creates
 * the desk Application object, listens to the Explorers collection for new windows, and owns one
 * clsFakeExplorer per window, keyed by a fresh GUID. Each clsFakeExplorer listens to its window's
 * folder-switch and close events and builds the popup with three buttons and their click
 * connections. On close, a clsFakeExplorer asks its owner to destroy it. Once the last window is
 * gone, Detach releases every connection, the collection and app_.outlook.
 */
#include "ui/fake_explorers.h"

#include "app/app_context.h"
#include "app/debug_log.h"
#include "app/host.h"
#include "app/language.h"
#include "app/system.h"
#include "app/window.h"

namespace plenara {

using com::ComPtr;
using com::IDispatch;
using com::Variant;

namespace {

// desk's event interfaces (Outlook's) and the members the host listens to.
constexpr com::IID kExplorersEvents = com::MakeGuid("00063078-0000-0000-C000-000000000046");
constexpr com::IID kExplorerEvents = com::MakeGuid("0006304F-0000-0000-C000-000000000046");
constexpr com::IID kButtonEvents = com::MakeGuid("000C0351-0000-0000-C000-000000000046");
// These are the event DISPIDs acted on: NewExplorer from the collection, FolderSwitch and Close
// from a window, and Click from a button; any other event is ignored.
constexpr com::DISPID kNewExplorer = 0xF001;
constexpr com::DISPID kFolderSwitch = 0xF002;
constexpr com::DISPID kExplorerClose = 0xF008;
constexpr com::DISPID kClick = 1;

// Type arguments for Controls.Add: a plain button for each command and a popup for the menu.
constexpr long kControlButton = 1;
constexpr long kControlPopup = 10;

// The object argument of an event (DISPPARAMS keeps the last argument first).
IDispatch* ObjectArgument(const com::DISPPARAMS& params, unsigned index) {
    if (index >= params.cArgs) return nullptr;
    // Index 0 is the first argument in call order, so with cArgs 2 it reads rgvarg[1]; an
    // out-of-range index or a non-object argument yields null.
    const com::VARIANT& value = params.rgvarg[params.cArgs - 1 - index];
    return value.vt == com::VT_DISPATCH ? value.pdispVal : nullptr;
}

}  // namespace

// ---- clsFakeExplorer --------------------------------------------------------------------

clsFakeExplorer::clsFakeExplorer(AppContext& app, clsFakeExplorers& owner)
    : app_(app), owner_(owner) {}

clsFakeExplorer::~clsFakeExplorer() {
    // Any error from desk is swallowed, since nothing may throw out of a destructor.
    try {
        // A closed window took its menu with it, and is not to be called any more.
        if (ComPtr<IDispatch> bar = closed_ ? nullptr : MenuBar())
            if (ComPtr<IDispatch> menu = FindMenu(bar.Get())) CallMethod(menu.Get(), u"Delete");
    } catch (...) {
    }
    // Released explicitly in this order: the button controls with their click connections, then
    // the window's event connection, then the window reference.
    aboutButton_ = {};
    mPanelButton_ = {};
    wizardButton_ = {};
    explorerEvents_.reset();
    evtExplorer_.Reset();
}

void clsFakeExplorer::Init(IDispatch* explorer, const std::string& id) {
    Host& host = app_.host;
    long line = 10;
    long nRes = 0;
    DebugLog(host, 1, "clsFakeExplorer_Init()");
    try {
        evtExplorer_ = explorer;
        // The connection captures this and lives in explorerEvents_, so the handler never outlasts
        // the object.
        explorerEvents_ = std::make_unique<EventConnection>(
            explorer, kExplorerEvents, [this](com::DISPID event, com::DISPPARAMS&) {
                if (event == kFolderSwitch) OnFolderSwitch();
                if (event == kExplorerClose) OnClose();
            });
        id_ = id;
        DebugLog(host, 2);
        line = 20;
        OnTop(host, app_.mainForm);
        line = 30;
        // An Explorers.Count of 1 means this window is the only one open; only then is the library
        // told InitComplete, and not for each later window.
        if (app_.outlook &&
            LongOf(GetProperty(ObjectOf(GetProperty(app_.outlook.Get(), u"Explorers")).Get(),
                               u"Count")) == 1) {
            // The first window of this desk session.
            OnTop(host, app_.mainForm);
            line = 40;
            if (host.lib) nRes = host.lib->InitComplete();
        }
        line = 50;
        DebugLog(host, 3);
        AddMenu();
        DebugLog(host, 4, "", "END_clsFakeExplorer_Init()");
    } catch (const std::exception& error) {
        host.LogException(error, "clsFakeExplorer_Init()", line,
                          " nRes = " + std::to_string(nRes) + LineComment(line));
    }
}

ComPtr<IDispatch> clsFakeExplorer::MenuBar() {
    if (!evtExplorer_) return {};
    // Without a window reference there is no menu bar; otherwise the bar is looked up by name in
    // CommandBars.
    ComPtr<IDispatch> bars = ObjectOf(GetProperty(evtExplorer_.Get(), u"CommandBars"));
    return ObjectOf(GetProperty(bars.Get(), u"Item", {Variant("Menu Bar")}));
}

ComPtr<IDispatch> clsFakeExplorer::FindMenu(IDispatch* menuBar) {
    // Only the Tag argument is given, so the popup is found by kMenuTag whatever its type or ID,
    // and the first match is returned.
    return ObjectOf(CallMethod(menuBar, u"FindControl",
                               {Variant::Missing(), Variant::Missing(), Variant(kMenuTag)}));
}

void clsFakeExplorer::AddMenu() {
    Host& host = app_.host;
    DebugLog(host, 1, "clsFakeExplorer_AddMenu()");
    ComPtr<IDispatch> menuBar;
    // Each stage has its own try, so a failure to remove a stale popup does not stop a new one
    // from being added, and a failed add leaves popup empty.
    try {
        menuBar = MenuBar();
        // A popup left behind (by a crash, or a menu bar kept across sessions) goes first, so
        // the menu is never shown twice.
        if (ComPtr<IDispatch> stale = FindMenu(menuBar.Get())) CallMethod(stale.Get(), u"Delete");
    } catch (...) {
    }
    DebugLog(host, 2);
    ComPtr<IDispatch> popup;
    try {
        ComPtr<IDispatch> controls = ObjectOf(GetProperty(menuBar.Get(), u"Controls"));
        long n = LongOf(GetProperty(controls.Get(), u"Count"));
        // The popup goes in at Before position n - 1: with 7 controls on the bar it becomes the
        // sixth, ahead of the bar's last two, and it is added as temporary.
        popup = ObjectOf(CallMethod(controls.Get(), u"Add",
                                    {Variant(com::LONG{kControlPopup}), Variant::Missing(),
                                     Variant::Missing(), Variant(static_cast<com::LONG>(n - 1)),
                                     Variant(true)}));
    } catch (...) {
    }
    DebugLog(host, 3);
    long line = 10;
    try {
        // Without a popup no button is made, and the button members stay empty.
        if (!popup) return;
        DebugLog(host, 4);
        line = 20;
        PutProperty(popup.Get(), u"Caption", Variant(kMenuCaption));
        PutProperty(popup.Get(), u"Tag", Variant(kMenuTag));
        DebugLog(host, 5);
        line = 30;
        wizardButton_ = AddButton(popup.Get(), "m_evtWizardButton", false,
                                  &clsFakeExplorer::WizardClick);
        DebugLog(host, 6);
        line = 40;
        mPanelButton_ = AddButton(popup.Get(), "m_evtMPanelButton", false,
                                  &clsFakeExplorer::MPanelClick);
        DebugLog(host, 7);
        line = 50;
        aboutButton_ = AddButton(popup.Get(), "m_evtAboutButton", true, &clsFakeExplorer::AboutClick);
        DebugLog(host, 8);
        line = 60;
        // A folder ID set elsewhere is shown once in the active window, not necessarily this one,
        // and then cleared so a later rebuild of the menu does not switch folders again.
        if (!app_.folderToShow.empty()) {
            ComPtr<IDispatch> ns =
                ObjectOf(CallMethod(app_.outlook.Get(), u"GetNamespace", {Variant("MAPI")}));
            Variant folder =
                CallMethod(ns.Get(), u"GetFolderFromID", {Variant(app_.folderToShow.c_str())});
            ComPtr<IDispatch> active = ObjectOf(CallMethod(app_.outlook.Get(), u"ActiveExplorer"));
            PutProperty(active.Get(), u"CurrentFolder", folder);
            app_.folderToShow.clear();
        }
        DebugLog(host, 9, "", "END_clsFakeExplorer_AddMenu()");
    } catch (const std::exception& error) {
        host.LogException(error, "clsFakeExplorer_AddMenu()", line, LineComment(line));
    }
}

clsFakeExplorer::Button clsFakeExplorer::AddButton(IDispatch* popup, const char* key,
                                                   bool beginGroup,
                                                   void (clsFakeExplorer::*command)()) {
    // Returns the control together with its click connection; the caller keeps both in a member,
    // and dropping the Button ends its handler.
    ComPtr<IDispatch> controls = ObjectOf(GetProperty(popup, u"Controls"));
    Button button;
    button.control = ObjectOf(CallMethod(controls.Get(), u"Add", {Variant(com::LONG{kControlButton})}));
    button.click = std::make_unique<EventConnection>(
        button.control.Get(), kButtonEvents, [this, command](com::DISPID event, com::DISPPARAMS&) {
            if (event != kClick) return;
            try {  // the click's CancelDefault stays as it is
                // The main form is brought on top before the command runs, and any exception is
                // swallowed so nothing goes back into desk's event call.
                OnTop(app_.host, app_.mainForm);
                (this->*command)();
            } catch (...) {
            }
        });
    PutProperty(button.control.Get(), u"Caption",
                Variant(GetString(app_.host, "clsFakeExplorer", key).c_str()));
    if (beginGroup) PutProperty(button.control.Get(), u"BeginGroup", Variant(true));
    return button;
}

void clsFakeExplorer::WizardClick() {
    app_.windows.ShowWizard();
}
void clsFakeExplorer::MPanelClick() {
    app_.windows.ShowManagementPanel();
}
void clsFakeExplorer::AboutClick() {
    if (app_.host.lib) app_.host.lib->ShowAbout();
}

void clsFakeExplorer::OnFolderSwitch() {
    try {
        if (!app_.outlook) return;
        // Outlook 2007 keeps its menu bar; older versions may rebuild it on a folder switch.
        if (TextOf(GetProperty(app_.outlook.Get(), u"Version")).substr(0, 2) == "12") return;
        ComPtr<IDispatch> menuBar = MenuBar();
        // A menu bar rebuilt without the popup gets it again; one that still has it is left alone,
        // so the menu is never doubled.
        if (!FindMenu(menuBar.Get())) AddMenu();
    } catch (...) {
    }
}

void clsFakeExplorer::OnClose() {
    try {
        // closed_ is set before the owner destroys this object, so the destructor does not reach
        // for the menu of a window that is closing.
        closed_ = true;
        std::string id = id_;  // this object goes inside the call
        owner_.CloseExplorer(id);
    } catch (...) {
    }
}

// ---- clsFakeExplorers -------------------------------------------------------------------

clsFakeExplorers::clsFakeExplorers(AppContext& app) : app_(app) {
    Host& host = app_.host;
    DebugLog(host, 1, "clsFakeExplorer_Class_Initialize()");
    try {
        // The Application object is created only when desk is already running; a failure leaves
        // app_.outlook empty, and the rest of the constructor then does nothing.
        if (app_.outlookRunning) app_.outlook = CreateObject(u"Outlook.Application");
    } catch (...) {
    }
    DebugLog(host, 2);
    long line = 10;
    try {
        if (!app_.outlook) return;
        DebugLog(host, 3);
        line = 20;
        ComPtr<IDispatch> explorers = ObjectOf(GetProperty(app_.outlook.Get(), u"Explorers"));
        if (LongOf(GetProperty(explorers.Get(), u"Count")) != 0) {
            DebugLog(host, 5);
            line = 30;
            // The collection's events are held in both branches; with no window open yet, the
            // first one comes through OnNewExplorer.
            HoldExplorers();
            auto explorer = std::make_unique<clsFakeExplorer>(app_, *this);
            DebugLog(host, 6);
            line = 40;
            // The active window is wrapped first and becomes activeId_; the collection is created
            // here so Track can append the others.
            lastId_ = NewGUID();
            ComPtr<IDispatch> active = ObjectOf(CallMethod(app_.outlook.Get(), u"ActiveExplorer"));
            explorer->Init(active.Get(), lastId_);
            activeId_ = lastId_;
            DebugLog(host, 7);
            line = 50;
            explorers_ = std::make_unique<Collection>();
            explorers_->emplace_back(lastId_, std::move(explorer));
            // Windows that were open already besides the active one get their menu too.
            line = 55;
            TrackOtherExplorers(explorers.Get(), active.Get());
            DebugLog(host, 8, "", "END_clsFakeExplorers_Class_Initialize()");
        } else {
            // desk started without a window (by another program): the first one is reported.
            DebugLog(host, 4, "", "Outlook started withaut explorer");
            line = 60;
            HoldExplorers();
        }
    } catch (const std::exception& error) {
        host.LogException(error, "clsFakeExplorers_Class_Initialize()", line, LineComment(line));
    }
}

clsFakeExplorers::~clsFakeExplorers() {
    try {
        Detach();
    } catch (...) {
    }
}

void clsFakeExplorers::HoldExplorers() {
    evtExplorers_ = ObjectOf(GetProperty(app_.outlook.Get(), u"Explorers"));
    explorersEvents_ = std::make_unique<EventConnection>(
        evtExplorers_.Get(), kExplorersEvents, [this](com::DISPID event, com::DISPPARAMS& params) {
            if (event == kNewExplorer) OnNewExplorer(ObjectArgument(params, 0));
        });
}

std::string clsFakeExplorers::Track(IDispatch* explorer) {
    // Each window gets a new GUID as its key, also left in lastId_. Init runs before the explorer
    // joins the collection, which is made here if no window existed at start.
    auto tracked = std::make_unique<clsFakeExplorer>(app_, *this);
    lastId_ = NewGUID();
    std::string id = lastId_;
    tracked->Init(explorer, id);
    if (!explorers_) explorers_ = std::make_unique<Collection>();
    explorers_->emplace_back(id, std::move(tracked));
    return id;
}

void clsFakeExplorers::TrackOtherExplorers(IDispatch* explorers, IDispatch* active) {
    // Windows are compared by their IUnknown pointers, which COM keeps the same for every
    // reference to one object; the active window is skipped because it is already tracked.
    ComPtr<com::IUnknown> activeIdentity = com::QueryTo<com::IUnknown>(active);
    long count = LongOf(GetProperty(explorers, u"Count"));
    for (long i = 1; i <= count; ++i) {
        ComPtr<IDispatch> explorer =
            ObjectOf(CallMethod(explorers, u"Item", {Variant(static_cast<com::LONG>(i))}));
        if (explorer && com::QueryTo<com::IUnknown>(explorer.Get()) != activeIdentity)
            Track(explorer.Get());
    }
}

void clsFakeExplorers::OnNewExplorer(IDispatch* explorer) {
    try {
        activeId_ = Track(explorer);
    } catch (const std::exception& error) {
        app_.host.LogException(error, "clsFakeExplorers_m_evtExplorers_NewExplorer()", 10,
                               LineComment(10));
    }
}

// The ID is taken by value, so it stays valid while the explorer that holds id_ is destroyed.
void clsFakeExplorers::CloseExplorer(std::string id) {
    try {
        if (!explorers_) return;
        std::unique_ptr<clsFakeExplorer> closing;
        for (auto it = explorers_->begin(); it != explorers_->end(); ++it)
            if (it->first == id) {
                // The explorer is moved out and its entry erased before it is destroyed, so calls
                // into desk from its destructor find the collection already without it.
                closing = std::move(it->second);
                explorers_->erase(it);
                break;
            }
        closing.reset();
        // With the last window gone the host holds nothing of desk, which lets desk end.
        if (explorers_ && explorers_->empty()) Detach();
    } catch (const std::exception& error) {
        app_.host.LogException(error, "clsFakeExplorers_CloseExplorer()", 10, LineComment(10));
    }
}

void clsFakeExplorers::Detach() {
    // Each release calls desk, and desk's events (another window closing) may arrive inside
    // those calls: the collection is taken out first, so they find nothing to change.
    if (std::unique_ptr<Collection> explorers = std::move(explorers_)) {
        while (!explorers->empty()) {
            // Windows go one at a time from the back, each taken out of the vector before its
            // destructor runs.
            std::unique_ptr<clsFakeExplorer> last = std::move(explorers->back().second);
            explorers->pop_back();
        }
    }
    // The connection is moved out before it ends, for the same reason as the collection;
    // app_.outlook is released last, after everything that calls desk.
    std::unique_ptr<EventConnection> events = std::move(explorersEvents_);
    events.reset();
    evtExplorers_.Reset();
    app_.outlook.Reset();
}

}  // namespace plenara
