// CAppl, the application object: the ordered start-up (Init), the reaction to a second
// start, attaching to desk (Outlook) when it appears and letting go when it is gone, and,
// in its destructor, the release of everything start-up made, in a fixed order.
//
// Created by the hidden main window (LoadApplication) and used on the user-interface thread
// only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "app/start_failure.h"
#include "korrel/korrel3.h"
#include "mapi/replica_agent.h"
#include "outlook/rdo.h"
#include "velmora/velmora.h"
#include "win/kernel.h"

namespace plenara {

class CDatabase;
class CLibAddin;
class FrmMain;
class MergeEngine;
class CPlenara;
class CPlenaraEx;
class Dialogs;
struct MergeContext;
class MergeClaims;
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
    // Brings the sharing library and the merge engines in line with the merge database:
    // every source folder and Plenara folder that still exists gets its ID (written into
    // an old row that has none), is registered with the library under it and handed to the
    // engine of its store's kind. A folder that is really gone (its store is in the profile
    // and answers "not found") is forgotten with all its rows; one whose store is merely
    // unavailable keeps its rows and is tried again at the next call. True when both tables
    // were walked to the end.
    bool AddFoldersToKorrel();

    // True when Init stopped because another instance runs (and was asked for its windows).
    bool handedOver() const { return handedOver_; }
    // Why Init returned false (its reason empty when it did not, or handed over).
    const StartFailure& startFailure() const { return startFailure_; }

    AppContext& context() { return context_; }
    CDatabase* database() { return database_.get(); }
    rdo::IRDOSession* session() { return session_.Get(); }
    clsFakeExplorers* fakeExplorers() { return fakeExplorers_.get(); }
    korrel3::ISession2* korrelSession() { return korrelSession_.Get(); }
    // The engines, made on first need (null before).
    CPlenara* plenaraEngine() { return plenara_.get(); }
    CPlenaraEx* plenaraExEngine() { return plenaraEx_.get(); }
    MergeContext* mergeContext() { return merge_.get(); }
    win::HANDLE newStartEvent() const { return newStartEvent_.get(); }

  private:
    bool AnotherInstanceRuns();
    void LogonRedemption();
    // The sharing library's logon with CLibAddin; when it fails, the library database's
    // first copy is put in place and the logon tried once more, whose failure throws.
    void LogonSharingLibrary();
    // AddFoldersToKorrel for one row of Users (`plenaraFolder` false) or Groups.
    void RegisterFolder(const std::string& entryId, const std::string& storeId, std::string id,
                        bool plenaraFolder, std::string* folderName, long* line);
    // The folder, or null: a folder that is gone has had its rows removed.
    com::ComPtr<rdo::IRDOFolder> OpenRegisteredFolder(const std::string& entryId,
                                                      const std::string& storeId,
                                                      bool plenaraFolder);
    MergeEngine& EngineFor(long storeKind);
    void MakeMergeContext();

    Host& host_;
    FrmMain& form_;
    std::string commandLine_;
    AppContext context_;
    VelmoraInitRecord initRecord_;  // the helper library keeps pointers into it
    win::UniqueHandle instance_;
    StartFailure startFailure_;
    win::UniqueHandle newStartEvent_;  // hNewStartEvent
    com::ComPtr<rdo::IRDOSession> session_;  // oSession
    std::unique_ptr<CDatabase> database_;    // oDatabase
    com::ComPtr<CLibAddin> libAddin_;                // oLibAddin
    com::ComPtr<korrel3::ILibrary> library_;         // oLibrary
    com::ComPtr<korrel3::ISession2> korrelSession_;  // oKorrelSession
    std::unique_ptr<Dialogs> dialogs_;               // the forms the engines open
    std::unique_ptr<MergeClaims> claims_;            // the server calendars merged into here
    std::unique_ptr<MergeContext> merge_;            // what the engines share
    std::unique_ptr<CPlenara> plenara_;              // oPlenara
    std::unique_ptr<CPlenaraEx> plenaraEx_;          // oPlenaraEx
    std::unique_ptr<clsFakeExplorers> fakeExplorers_;  // oFakeExplorers
    // An agent per calendar-server store of the profile: each syncs on a thread of its own
    // (this, the user-interface thread, only starts and stops them); their changes reach the
    // session and the library as the stores' own notifications.
    std::vector<std::unique_ptr<mapi::ReplicaAgent>> replicaAgents_;
    bool handedOver_ = false;
};

// Whether the command line asks for the windows right after start-up: it is "start" as a
// whole, in any letter case.
bool IsStartCommand(const std::string& commandLine);

}  // namespace plenara
