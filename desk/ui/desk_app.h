// The running desk: the message-store session, the Outlook version it plays, its explorer
// windows and its item editors. The program ends when the last window closes (editors count
// as windows).
//
// Lives on the user-interface thread, as everything of desk/ui does.
#pragma once

#include <QObject>
#include <QPointer>
#include <atomic>
#include <memory>
#include <vector>

#include "core/message_store.h"

namespace desk {

class AppointmentEditor;
class ExplorerWindow;

class DeskApp : public QObject {
    Q_OBJECT
  public:
    DeskApp(std::unique_ptr<DeskSession> session, int majorVersion);
    ~DeskApp() override;

    DeskSession& session() { return *session_; }
    // Reads the stores' folder trees again and tells the windows (foldersChanged). Runs by
    // itself when a folder was made, renamed, moved or deleted, by desk or another process.
    HRESULT RefreshFolders();
    int majorVersion() const { return major_; }
    // Outlook 2007 and later give appointments categories.
    bool categoriesEnabled() const { return major_ >= 12; }

    // Opens and shows an explorer on `folder` (entry identifier; the default calendar when
    // empty or unknown).
    ExplorerWindow* NewExplorer(const QByteArray& folder = {});
    // The explorers that are open, oldest first.
    std::vector<ExplorerWindow*> Explorers() const;
    // Closes every window (File > Exit).
    void Exit();

    // Opens the editor on the stored item `entryId` of `folder`, or brings forward the one
    // open on it already (one editor per item, whoever asked for it).
    HRESULT OpenEditor(const FolderInfo& folder, const QByteArray& entryId, AppointmentEditor** editor);
    // An editor on a new appointment of `folder`.
    AppointmentEditor* NewEditor(const FolderInfo& folder, Appointment appointment);
    // The editor open on a stored item; nullptr when none is.
    AppointmentEditor* EditorOf(const QByteArray& entryId) const;
    // The open editors, oldest first.
    std::vector<AppointmentEditor*> Editors() const;

  signals:
    // The folder trees were read again: new, renamed, moved or deleted folders are in them.
    void foldersChanged();
    void explorerOpened(desk::ExplorerWindow* explorer);
    void editorOpened(desk::AppointmentEditor* editor);
    // An editor has gone (the program may end if nothing else is shown).
    void editorClosed();

  private:
    // Posts one refresh to this object's thread for the folder notifications that come before
    // it runs (called on the stores' notification threads).
    void QueueFolderRefresh();

    std::unique_ptr<DeskSession> session_;
    int major_;
    // Set on a notification thread when a refresh is posted, cleared on this object's thread
    // when it starts; so a burst of changes reads the trees once more, not once per change.
    std::atomic<bool> refreshQueued_{false};
    std::unique_ptr<HierarchyWatch> hierarchyWatch_;  // null when the stores cannot be followed
    std::vector<QPointer<ExplorerWindow>> explorers_;
    std::vector<QPointer<AppointmentEditor>> editors_;
};

}  // namespace desk
