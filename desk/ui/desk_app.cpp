#include "desk_app.h"

#include <QApplication>

#include "explorer_window.h"

namespace desk {

DeskApp::DeskApp(std::unique_ptr<DeskSession> session, int majorVersion)
    : session_(std::move(session)), major_(majorVersion) {}

DeskApp::~DeskApp() {
    for (const QPointer<ExplorerWindow>& explorer : explorers_) delete explorer.data();
}

ExplorerWindow* DeskApp::NewExplorer(const QByteArray& folder) {
    std::erase_if(explorers_, [](const QPointer<ExplorerWindow>& e) { return e.isNull(); });
    auto* explorer = new ExplorerWindow(*this);
    const FolderInfo* shown = session_->FindFolder(folder);
    if (shown == nullptr) shown = session_->DefaultCalendar();
    if (shown != nullptr) explorer->ShowFolder(*shown);
    explorers_.emplace_back(explorer);
    explorer->show();
    emit explorerOpened(explorer);
    return explorer;
}

std::vector<ExplorerWindow*> DeskApp::Explorers() const {
    std::vector<ExplorerWindow*> open;
    for (const QPointer<ExplorerWindow>& e : explorers_)
        if (!e.isNull()) open.push_back(e.data());
    return open;
}

void DeskApp::Exit() { QApplication::closeAllWindows(); }

}  // namespace desk
