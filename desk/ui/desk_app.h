// The running desk: the message-store session, the Outlook version it plays, and its explorer
// windows. The program ends when the last window closes (editors count as windows).
//
// Lives on the user-interface thread, as everything of desk/ui does.
#pragma once

#include <QObject>
#include <QPointer>
#include <memory>
#include <vector>

#include "core/message_store.h"

namespace desk {

class ExplorerWindow;

class DeskApp : public QObject {
    Q_OBJECT
  public:
    DeskApp(std::unique_ptr<DeskSession> session, int majorVersion);
    ~DeskApp() override;

    DeskSession& session() { return *session_; }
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

  signals:
    void explorerOpened(desk::ExplorerWindow* explorer);

  private:
    std::unique_ptr<DeskSession> session_;
    int major_;
    std::vector<QPointer<ExplorerWindow>> explorers_;
};

}  // namespace desk
