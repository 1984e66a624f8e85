/*
 * Owns the session and the lists of open explorer and editor windows, and turns folder-tree
 * notifications into refreshes on the interface thread. Windows are held through QPointer, so one
 * that deletes itself leaves a null entry that the next NewExplorer or NewEditor prunes. Hierarchy
 * notifications set an atomic flag and post at most one pending RefreshFolders, which rereads the
 * trees and emits foldersChanged. Teardown stops the watch first, closes editors without saving,
 * then deletes editors and explorers.
 */
#include "desk_app.h"

#include <QApplication>

#include "appointment_editor.h"
#include "explorer_window.h"

namespace desk {

DeskApp::DeskApp(std::unique_ptr<DeskSession> session, int majorVersion)
    : session_(std::move(session)), major_(majorVersion) {
    // Without the watch the trees change only with View > Refresh.
    HierarchyWatch::Start(*session_, [this] { QueueFolderRefresh(); }, &hierarchyWatch_);
}

DeskApp::~DeskApp() {
    hierarchyWatch_.reset();  // no notification comes after this; posted refreshes go with us
    // Editors close as the user would close them, so their items' clients hear of it.
    for (const QPointer<AppointmentEditor>& editor : editors_)
        if (editor) editor->CloseWithoutSaving();
    // Deletion comes only after every editor has closed; a QPointer whose window already went
    // yields null, and deleting null does nothing.
    for (const QPointer<AppointmentEditor>& editor : editors_) delete editor.data();
    for (const QPointer<ExplorerWindow>& explorer : explorers_) delete explorer.data();
}

ExplorerWindow* DeskApp::NewExplorer(const QByteArray& folder) {
    // Windows delete themselves on close, so their entries turn null; dropping them here keeps the
    // list from growing with every window opened.
    std::erase_if(explorers_, [](const QPointer<ExplorerWindow>& e) { return e.isNull(); });
    auto* explorer = new ExplorerWindow(*this);
    const FolderInfo* shown = session_->FindFolder(folder);
    // An empty or unknown identifier falls back to the default calendar; with no default calendar
    // either, the explorer opens with no folder shown.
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
        if (!e.isNull() && e->isVisible()) open.push_back(e.data());  // a closed one goes later
    return open;
}

void DeskApp::Exit() { QApplication::closeAllWindows(); }

void DeskApp::QueueFolderRefresh() {
    // exchange returns the old value: if it was already true, a refresh is posted but not yet
    // started and will read this change too, so three notifications before it runs give one
    // refresh.
    if (refreshQueued_.exchange(true)) return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            refreshQueued_ = false;  // a change from here on is read by another refresh
            RefreshFolders();
        },
        Qt::QueuedConnection);
}

HRESULT DeskApp::RefreshFolders() {
    HRESULT hr = session_->RefreshFolders();
    emit foldersChanged();
    return hr;
}

HRESULT DeskApp::OpenEditor(const FolderInfo& folder, const QByteArray& entryId,
                            AppointmentEditor** editor) {
    *editor = EditorOf(entryId);
    if (*editor == nullptr) {
        Appointment appointment;
        HRESULT hr = session_->ReadAppointment(folder, entryId, &appointment);
        // On failure *editor stays nullptr and no window opens.
        if (FAILED(hr)) return hr;
        *editor = NewEditor(folder, std::move(appointment));
    }
    (*editor)->raise();
    (*editor)->activateWindow();
    return com::S_OK;
}

AppointmentEditor* DeskApp::NewEditor(const FolderInfo& folder, Appointment appointment) {
    std::erase_if(editors_, [](const QPointer<AppointmentEditor>& e) { return e.isNull(); });
    auto* editor = new AppointmentEditor(*session_, folder, std::move(appointment), categoriesEnabled());
    editors_.emplace_back(editor);
    // Queued, so editorClosed is delivered only after the editor's destruction has finished.
    connect(editor, &QObject::destroyed, this, &DeskApp::editorClosed, Qt::QueuedConnection);
    editor->show();
    emit editorOpened(editor);
    return editor;
}

AppointmentEditor* DeskApp::EditorOf(const QByteArray& entryId) const {
    // An empty identifier belongs to an unsaved appointment; it never matches, so each new
    // appointment gets its own editor.
    if (entryId.isEmpty()) return nullptr;
    for (const QPointer<AppointmentEditor>& e : editors_)
        if (e && e->isVisible() && e->entryId() == entryId) return e.data();
    return nullptr;
}

std::vector<AppointmentEditor*> DeskApp::Editors() const {
    std::vector<AppointmentEditor*> open;
    for (const QPointer<AppointmentEditor>& e : editors_)
        if (e && e->isVisible()) open.push_back(e.data());
    return open;
}

}  // namespace desk
