/*
 * Implements the application object: its ordered start-up, its teardown, the logon to the
 * Redemption session, attaching to desk and letting it go, and the reaction to a second start.
 * Init runs numbered steps in order: instance check, registry, helper library, error logger, then
 * session, database, sharing library, timers and the start event. Any failure records a
 * StartFailure and returns false. The destructor releases everything in a fixed order: it logs the
 * session and the library off first, then releases the engines, the COM objects, the logger and
 * the helper library.
 */
#include "app/appl.h"

#include <QApplication>
#include <QString>
#include <cstdlib>

#include "app/automation.h"
#include "com/bstr.h"
#include "app/event_pump.h"
#include "app/frm_main.h"
#include "app/host.h"
#include "app/lib_velmora.h"
#include "app/settings.h"
#include "app/system.h"
#include "app/window.h"
#include "merge/database.h"
#include "merge/library_engine.h"
#include "merge/store_event_engine.h"
#include "ui/dialogs.h"
#include "merge/lib_addin.h"
#include "merge/merge_claims.h"
#include "merge/merge_context.h"
#include "ui/fake_explorers.h"

namespace plenara {

// Opens nothing. It logs under frmWizard_Show() that the wizard cannot be shown.
void UnavailableWindows::ShowWizard() {
    host_.Log(ErrorInfo{0, "The window frmWizard (new Plenara folder) is not available yet",
                        "Plenara", 10},
              "frmWizard_Show()", 10, LineComment(10));
}

void UnavailableWindows::ShowManagementPanel() {
    host_.Log(
        ErrorInfo{0, "The window frmManagementPanel (manage Plenara folders) is not available yet",
                  "Plenara", 10},
        "frmManagementPanel_Init()", 10, LineComment(10));
}

// Compares the whole string without regard to case: "START" matches, but " start" and "start now"
// do not.
bool IsStartCommand(const std::string& commandLine) {
    return QString::fromStdString(commandLine).compare(QStringLiteral("start"), Qt::CaseInsensitive) == 0;
}

CAppl::CAppl(Host& host, HostWindows& windows, FrmMain& form, std::string commandLine)
    : host_(host), form_(form), commandLine_(std::move(commandLine)), context_(host, windows, &form) {}

CAppl::~CAppl() {
    // Shutdown: every error is ignored.
    try {
        // Closes every other visible top-level window first. Errors during shutdown are swallowed,
        // so the release below still runs.
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window != &form_ && window->isVisible()) UnloadWindow(window);
    } catch (...) {
    }
    // Clears the callback set in Init, whose lambda captures this object.
    SetWizardCallback({});
    replicaAgents_.clear();  // each stops a pass in flight first (see ReplicaAgent's destructor)
    // The logoffs come before the pointers to these objects are released below.
    if (session_) session_->Logoff();
    if (library_) library_->ForceLogoff();
    newStartEvent_.reset();
    try {
        // Processes pending events after the logoffs and before the releases; exceptions from them
        // are ignored.
        DoEvents();
    } catch (...) {
    }
    // The engines go before the merge context they share.
    plenaraEx_.reset();
    plenara_.reset();
    merge_.reset();
    fakeExplorers_.reset();
    context_.outlook.Reset();
    korrelSession_.Reset();
    library_.Reset();
    libAddin_.Reset();
    session_.Reset();
    database_.reset();
    // The logger and the helper library are released last, which empties the Host's pointers to
    // them.
    host_.logger.reset();
    host_.lib.reset();
}

bool CAppl::AnotherInstanceRuns() {
    // Both instances get a handle to the named mutex; ERROR_ALREADY_EXISTS, read right after the
    // call, marks the second one. Keeping the handle in instance_ holds the mutex for this
    // object's lifetime.
    instance_ = win::UniqueHandle(win::CreateMutex(win::FALSE, kInstanceMutex));
    return instance_ && win::GetLastError() == static_cast<win::DWORD>(win::ERROR_ALREADY_EXISTS);
}

bool CAppl::Init() {
    // 1. A second instance asks the first for its windows and ends.
    if (AnotherInstanceRuns()) {
        // Lets the caller tell this false return from a failure.
        handedOver_ = true;
        // Signals the event of the same name that a running instance creates in step 12.
        win::UniqueHandle event(win::CreateEvent(win::FALSE, win::FALSE, kNewStartEvent));
        if (event) win::SetEvent(event.get());
        DoEvents();
        // `event` stays open through this wait and is closed only at the return.
        WaitLettingEventsRun(2000);
        return false;
    }
    // 2. Registry.
    try {
        host_.registry.Init(win::HKEY_CURRENT_USER);
        host_.debugLog = ReadDebug(host_.registry);
        host_.instDir = ReadInstDir(host_.registry, host_.programFolder);
    } catch (const std::exception&) {
        host_.prompt.Ask(PromptRequest{"Error loading registry"});
        startFailure_ = DescribeStartFailure(
            StartStep::kRegistry, ErrorInfo{0, "Error loading registry", "Plenara", 0}, 0);
        return false;
    }
    // 3. Helper library.
    try {
        // A helper library already set on the Host is reused; only a missing one is created here.
        if (!host_.lib) host_.lib = std::make_unique<CLibVelmora>(host_.programFolder);
        initRecord_ = MakeInitRecord(kProductName, kProductVersion, host_.instDir.c_str());
        host_.lib->InitEx(initRecord_);
        // The helper library's pages open the wizard through this callback.
        SetWizardCallback([this] { context_.windows.ShowWizard(); });
    } catch (const std::exception& error) {
        host_.prompt.Ask(PromptRequest{ErrorFromException(error).description});
        startFailure_ =
            DescribeStartFailure(StartStep::kHelperLibrary, ErrorFromException(error), 0);
        return false;
    }
    // 4. Error logger.
    try {
        // The three steps above can only report through a prompt; once the logger exists, later
        // failures are logged.
        host_.logger = std::make_unique<CErrorLogger>(host_);
    } catch (const std::exception& error) {
        host_.prompt.Ask(PromptRequest{ErrorFromException(error).description + " Can't load errloging"});
        startFailure_ = DescribeStartFailure(StartStep::kErrorLogger, ErrorFromException(error), 0);
        return false;
    }
    // `line` records the step reached, from 50 to 130, so a caught exception is logged against
    // that step.
    long line = 50;
    try {
        // 5. The Redemption-style session on the default profile; its calendar-server stores
        // are kept in step from now on (unless desk's agents sync them already).
        LogonRedemption();
        mapi::StartReplicaAgents(GetProfileName(), mapi::ReplicaAgentTimesFromEnvironment(),
                                 &replicaAgents_);
        com::Bstr version;
        if (com::FAILED(session_->get_OutlookVersion(version.Put())))
            throw HostError(ErrorInfo{5, "The Outlook version cannot be read", "Plenara", line});
        std::string text = version.utf8();
        // Reads the first two characters as the major version: "16.0" gives 16, "9.0" gives 9, and
        // an empty or non-numeric start gives 0.
        if (std::atoi(text.substr(0, 2).c_str()) == 0) {  // desk (Outlook) was never registered
            ErrorInfo unknown{5, "The Outlook version is unknown: Outlook (desk) is not registered",
                              "Plenara", line};
            host_.Log(unknown, "CAppl_Init()", line, LineComment(line));
            // This failure is returned directly instead of thrown, so it keeps its own StartStep.
            startFailure_ = DescribeStartFailure(StartStep::kOutlookVersion, unknown, line);
            return false;
        }
        // 6. The merge database (this also finds MyDir).
        line = 60;
        database_ = std::make_unique<CDatabase>(host_, GetProfileName());
        database_->UpgradeDB();
        if (!database_->isOpen())
            throw HostError(ErrorInfo{3044, "The merge database cannot be opened: " + database_->path(),
                                      "Plenara", line});
        // 7. The sharing library.
        line = 70;
        LogonSharingLibrary();
        // 8. Periodic synchronisation: 0 leaves it off, the merge engine enables it.
        line = 80;
        long syncTime = ReadSyncTime(host_.registry);
        form_.TimerSync.SetEnabled(false);
        // The value read is multiplied by 1000 for the interval, so 300 gives 300000; the timer
        // stays off here.
        form_.TimerSync.SetInterval(static_cast<int>(syncTime * 1000));
        // 9. Every folder with the sharing library.
        line = 90;
        // The result is not checked; a partial walk does not stop start-up.
        AddFoldersToKorrel();
        // 10. The Outlook watch.
        line = 100;
        form_.TimerCheckOutlook.SetInterval(1000);
        form_.TimerCheckOutlook.SetEnabled(true);
        // 11. First start.
        line = 110;
        if (IsFirstStart(host_.registry)) {
            host_.lib->InitComplete();
            MarkFirstStartDone(host_.registry);
        }
        // 12. The event a second start signals.
        line = 120;
        // Uses the same name as the event a second instance signals in step 1.
        newStartEvent_ = win::UniqueHandle(win::CreateEvent(win::FALSE, win::FALSE, kNewStartEvent));
        if (!newStartEvent_)
            throw HostError(ErrorInfo{5, "The event \"OnNewPlenara\" cannot be created", "Plenara", line});
        // 13. Done.
        line = 130;
        // A "start" command line acts as if a second start had arrived.
        if (IsStartCommand(commandLine_)) SecondStart();
        return true;
    } catch (const std::exception& error) {
        host_.LogException(error, "CAppl_Init()", line, LineComment(line));
        startFailure_ = DescribeStartFailure(StartStep::kInit, ErrorFromException(error), line);
        return false;
    }
}

void CAppl::LogonRedemption() {
    com::ComPtr<com::IDispatch> object = CreateObject(u"Redemption.RDOSession");
    session_ = com::QueryTo<rdo::IRDOSession>(object.Get());
    // A COM object that lacks IRDOSession is reported as error 13, a type mismatch.
    if (!session_) throw HostError(ErrorInfo{13, "Type mismatch", "Plenara", 50});
    // Every Logon argument is passed as missing, so the logon goes to the default profile.
    com::Variant missing = com::Variant::Missing();
    com::HRESULT hr = session_->Logon(missing.get(), missing.get(), missing.get(), missing.get(),
                                      missing.get(), missing.get());
    if (com::FAILED(hr))
        throw HostError(ErrorInfo{static_cast<long>(hr), "The logon to the default profile failed",
                                  "Redemption.RDOSession", 50});
}

void CAppl::InitOL() {
    try {
        // A failure is logged, not thrown, and fakeExplorers_ stays null.
        fakeExplorers_ = std::make_unique<clsFakeExplorers>(context_);
    } catch (const std::exception& error) {
        host_.LogException(error, "CAppl_InitOL()", 10, LineComment(10));
    }
}

void CAppl::CloseOL() {
    try {
        // The explorer wrappers are released before the Application pointer.
        fakeExplorers_.reset();
        context_.outlook.Reset();
    } catch (const std::exception& error) {
        host_.LogException(error, "CAppl_CloseOL()", 10, LineComment(10));
    }
}

void CAppl::SecondStart() {
    long line = 10;
    try {
        // The management panel opens when a database exists and has groups; otherwise the wizard
        // opens.
        if (database_ && database_->IsGroups())
            context_.windows.ShowManagementPanel();
        else
            context_.windows.ShowWizard();
        line = 20;
        // `line` 20 tells the log that the tray icon step threw and not the window step.
        form_.AddIcon();
    } catch (const std::exception& error) {
        host_.LogException(error, "CAppl_SecondStart()", line, LineComment(line));
    }
}

}  // namespace plenara
