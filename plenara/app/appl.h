// CAppl, the application object: the ordered start-up (Init), the reaction to a second
// start, attaching to desk (Outlook) when it appears and letting go when it is gone, and,
// in its destructor, the release of everything start-up made, in a fixed order.
//
// Created by the hidden main window (LoadApplication) and used on the user-interface thread
// only.
#pragma once

#include <memory>
#include <string>

#include "app/app_context.h"
#include "outlook/rdo.h"
#include "velmora/velmora.h"
#include "win/kernel.h"

namespace plenara {

class CDatabase;
class FrmMain;
class clsFakeExplorers;

// The named event by which a second start asks the running program for its windows.
inline constexpr char kNewStartEvent[] = "OnNewPlenara";
// The named mutex the running program holds; a start that finds it is a second instance.
inline constexpr char kInstanceMutex[] = "PlenaraInstance";
inline constexpr char kProductName[] = "Plenara";
inline constexpr char kProductVersion[] = "1.0";

class CAppl {
  public:
    // `commandLine`: the program's arguments joined by blanks.
    CAppl(Host& host, HostWindows& windows, FrmMain& form, std::string commandLine);
    ~CAppl();
    CAppl(const CAppl&) = delete;
    CAppl& operator=(const CAppl&) = delete;

    // The start-up sequence; true only when everything needed came up.
    bool Init();
    // Attaching to desk (Outlook) when it was found running, and letting go when it is gone.
    void InitOL();
    void CloseOL();
    // Opens the management panel when Plenara folders exist, else the wizard, and shows the
    // tray icon again.
    void SecondStart();
    // Registers every folder with the sharing library; joins with the merge engine.
    bool AddFoldersToKorrel();

    // True when Init stopped because another instance runs (and was asked for its windows).
    bool handedOver() const { return handedOver_; }

    AppContext& context() { return context_; }
    CDatabase* database() { return database_.get(); }
    rdo::IRDOSession* session() { return session_.Get(); }
    clsFakeExplorers* fakeExplorers() { return fakeExplorers_.get(); }
    win::HANDLE newStartEvent() const { return newStartEvent_.get(); }

  private:
    bool AnotherInstanceRuns();
    void LogonRedemption();
    // The sharing library's logon; joins with the merge engine.
    bool LogonSharingLibrary();

    Host& host_;
    FrmMain& form_;
    std::string commandLine_;
    AppContext context_;
    VelmoraInitRecord initRecord_;  // the helper library keeps pointers into it
    win::UniqueHandle instance_;
    win::UniqueHandle newStartEvent_;  // hNewStartEvent
    com::ComPtr<rdo::IRDOSession> session_;  // oSession
    std::unique_ptr<CDatabase> database_;    // oDatabase
    std::unique_ptr<clsFakeExplorers> fakeExplorers_;  // oFakeExplorers
    bool handedOver_ = false;
};

// Whether the command line asks for the windows right after start-up: it is "start" as a
// whole, in any letter case.
bool IsStartCommand(const std::string& commandLine);

}  // namespace plenara
