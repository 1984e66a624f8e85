// The explorer integration: while desk (Outlook) runs, every explorer window gets a popup
// "&Plenara" in its menu bar with three commands (new Plenara folder, manage Plenara
// folders, about). clsFakeExplorers attaches to desk's Application in its constructor and
// follows its explorers; one clsFakeExplorer per explorer window builds and repairs the menu.
// When the last explorer closes, the host lets go of every desk object, so desk can end.
//
// User-interface thread only: desk's events arrive there through the apartment's queue.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/automation.h"

namespace plenara {

struct AppContext;
class clsFakeExplorers;

// The tag by which the host recognises its popup in "Menu Bar".
inline constexpr char kMenuTag[] = "OlGroup";
inline constexpr char kMenuCaption[] = "&Plenara";

class clsFakeExplorer {
  public:
    clsFakeExplorer(AppContext& app, clsFakeExplorers& owner);
    // Deletes the popup from the explorer's menu bar (errors ignored) and lets go of it.
    ~clsFakeExplorer();
    clsFakeExplorer(const clsFakeExplorer&) = delete;
    clsFakeExplorer& operator=(const clsFakeExplorer&) = delete;

    void Init(com::IDispatch* explorer, const std::string& id);
    const std::string& id() const { return id_; }

  private:
    struct Button {
        com::ComPtr<com::IDispatch> control;
        std::unique_ptr<EventConnection> click;
    };
    void AddMenu();
    void OnFolderSwitch();
    void OnClose();
    Button AddButton(com::IDispatch* popup, const char* key, bool beginGroup,
                     void (clsFakeExplorer::*command)());
    void WizardClick();
    void MPanelClick();
    void AboutClick();
    com::ComPtr<com::IDispatch> MenuBar();
    com::ComPtr<com::IDispatch> FindMenu(com::IDispatch* menuBar);

    AppContext& app_;
    clsFakeExplorers& owner_;
    com::ComPtr<com::IDispatch> evtExplorer_;  // m_evtExplorer
    std::unique_ptr<EventConnection> explorerEvents_;
    Button wizardButton_, mPanelButton_, aboutButton_;
    std::string id_;
    bool closed_ = false;  // the explorer reported its Close
};

class clsFakeExplorers {
  public:
    // Attaches to the running desk when app.outlookRunning is set.
    explicit clsFakeExplorers(AppContext& app);
    ~clsFakeExplorers();
    clsFakeExplorers(const clsFakeExplorers&) = delete;
    clsFakeExplorers& operator=(const clsFakeExplorers&) = delete;

    // Forgets the explorer with that ID; after the last one the host detaches from desk.
    void CloseExplorer(std::string id);
    std::string GetActiveExpID() const { return activeId_; }
    void SetActiveExpID(std::string& newID) { activeId_ = newID; }

    // Holding desk's Explorers (and so its NewExplorer event).
    bool attached() const { return evtExplorers_ != nullptr; }
    size_t explorerCount() const { return explorers_ ? explorers_->size() : 0; }

  private:
    using Collection = std::vector<std::pair<std::string, std::unique_ptr<clsFakeExplorer>>>;
    void HoldExplorers();
    // A new clsFakeExplorer for `explorer` in the collection; its ID.
    std::string Track(com::IDispatch* explorer);
    void TrackOtherExplorers(com::IDispatch* explorers, com::IDispatch* active);
    void OnNewExplorer(com::IDispatch* explorer);
    void Detach();

    AppContext& app_;
    com::ComPtr<com::IDispatch> evtExplorers_;  // m_evtExplorers
    std::unique_ptr<EventConnection> explorersEvents_;
    std::unique_ptr<Collection> explorers_;  // null: no collection
    std::string activeId_;
    std::string lastId_;
};

}  // namespace plenara
