// Changes another process makes to the shown folder, and to the stores' folder trees, reach
// an open explorer and the object model by themselves.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>
#include <QTreeWidget>

#include "automation/object_model.h"
#include "child_process.h"
#include "com/dispatch.h"
#include "desk_fixture.h"
#include "ui/desk_app.h"
#include "ui/explorer_window.h"

namespace {

using namespace desk;
using desk_test::DeskFixture;
using com::S_OK;

// Waits, serving the event loop, until `done` holds after `signal` of `sender`; false after
// `timeoutMs` without it.
template <class Sender, class Signal, class Predicate>
bool WaitFor(Sender* sender, Signal signal, Predicate done, int timeoutMs = 10000) {
    if (done()) return true;
    QEventLoop loop;
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(sender, signal, &loop, [&] {
        if (done()) loop.quit();
    });
    timeout.start(timeoutMs);
    loop.exec();
    return done();
}

// The same after a contents change of `explorer`.
template <class Predicate>
bool WaitForContents(ExplorerWindow* explorer, Predicate done, int timeoutMs = 10000) {
    return WaitFor(explorer, &ExplorerWindow::contentsChanged, done, timeoutMs);
}

const Appointment* FindSubject(const ExplorerWindow* explorer, const char* subject) {
    for (const Appointment& a : explorer->appointments().items())
        if (a.subject == QLatin1String(subject)) return &a;
    return nullptr;
}

std::string Hex(const QByteArray& bytes) { return bytes.toHex().toUpper().toStdString(); }

int RunStoreTool(const std::vector<std::string>& args) {
    testing_support::ChildProcess tool(STORE_TOOL, args);
    return tool.Wait();
}

class RefreshTest : public DeskFixture {};

// A folder's item in an explorer's folder pane; nullptr when the pane does not show it.
QTreeWidgetItem* TreeItem(ExplorerWindow* explorer, const QByteArray& entryId) {
    for (QTreeWidgetItemIterator it(explorer->folderTree()); *it; ++it)
        if ((*it)->data(0, Qt::UserRole).toByteArray() == entryId) return *it;
    return nullptr;
}

// Namespace.GetFolderFromID(EntryID, StoreID) of the object model: the folder's Name, or the
// failure.
com::HRESULT FolderNameFromId(ObjectModel& model, const std::string& entryId,
                              const std::string& storeId, std::string* name) {
    std::vector<com::Variant> none,
        ids{com::Variant(entryId.c_str()), com::Variant(storeId.c_str())};
    com::Variant ns, folder, text;
    com::HRESULT hr = com::InvokeByName(model.application(), u"Session", com::DISPATCH_PROPERTYGET,
                                        none, ns.Put());
    if (com::SUCCEEDED(hr))
        hr = com::InvokeByName(ns.get().pdispVal, u"GetFolderFromID", com::DISPATCH_METHOD, ids,
                               folder.Put());
    if (com::SUCCEEDED(hr))
        hr = com::InvokeByName(folder.get().pdispVal, u"Name", com::DISPATCH_PROPERTYGET, none,
                               text.Put());
    if (com::SUCCEEDED(hr)) *name = com::Utf16ToUtf8(text.get().bstrVal);
    return hr;
}

// Another process makes, renames, moves and deletes a folder: each change is in the session's
// tree, the folder pane and the object model as soon as desk hears of it, without a refresh.
TEST_F(RefreshTest, FoldersAnotherProcessChangesAppearInTheTreeAndTheObjectModel) {
    DeskApp app(std::move(session_), 11);
    ObjectModel model(app);
    ExplorerWindow* explorer = app.NewExplorer();
    DeskSession& session = app.session();
    const QString path = QStringLiteral("\\\\Mailbox - Ann\\Calendar\\Team");
    const QByteArray inbox =
        session.FindFolderByPath(QStringLiteral("\\\\Mailbox - Ann\\Inbox"))->entryId;
    const std::string storeId = Hex(session.stores()[0].entryId);
    auto trees = [&](auto done) { return WaitFor(&app, &DeskApp::foldersChanged, done); };

    ASSERT_EQ(RunStoreTool({"mkfolder", path.toStdString()}), 0);
    ASSERT_TRUE(trees([&] { return session.FindFolderByPath(path) != nullptr; }));
    const QByteArray id = session.FindFolderByPath(path)->entryId;
    QTreeWidgetItem* item = TreeItem(explorer, id);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->text(0), QStringLiteral("Team"));
    EXPECT_EQ(item->parent()->data(0, Qt::UserRole).toByteArray(), session.stores()[0].calendarId);
    std::string name;
    EXPECT_EQ(FolderNameFromId(model, Hex(id), storeId, &name), com::S_OK);
    EXPECT_EQ(name, "Team");

    // Renamed while shown: the window's title follows.
    explorer->ShowFolder(*session.FindFolder(id));
    ASSERT_EQ(RunStoreTool({"rnfolder", path.toStdString(), "Crew"}), 0);
    ASSERT_TRUE(trees([&] { return session.FindFolder(id)->name == QStringLiteral("Crew"); }));
    EXPECT_EQ(TreeItem(explorer, id)->text(0), QStringLiteral("Crew"));
    EXPECT_TRUE(explorer->windowTitle().startsWith(QStringLiteral("Crew")))
        << explorer->windowTitle().toStdString();
    EXPECT_EQ(FolderNameFromId(model, Hex(id), storeId, &name), com::S_OK);
    EXPECT_EQ(name, "Crew");

    ASSERT_EQ(
        RunStoreTool({"mvfolder", "\\\\Mailbox - Ann\\Calendar\\Crew", "\\\\Mailbox - Ann\\Inbox"}),
        0);
    ASSERT_TRUE(trees([&] {
        return session.FindFolderByPath(QStringLiteral("\\\\Mailbox - Ann\\Inbox\\Crew")) !=
               nullptr;
    }));
    ASSERT_NE(TreeItem(explorer, id), nullptr);
    EXPECT_EQ(TreeItem(explorer, id)->parent()->data(0, Qt::UserRole).toByteArray(), inbox);

    ASSERT_EQ(RunStoreTool({"rmfolder", "\\\\Mailbox - Ann\\Inbox\\Crew"}), 0);
    ASSERT_TRUE(trees([&] { return session.FindFolder(id) == nullptr; }));
    EXPECT_EQ(TreeItem(explorer, id), nullptr);
    EXPECT_EQ(FolderNameFromId(model, Hex(id), storeId, &name), mapi::MAPI_E_NOT_FOUND);
}

// A client that made a folder and asks for it at once finds it, also before desk has heard of
// it (here no event runs between the two).
TEST_F(RefreshTest, GetFolderFromIdFindsAFolderMadeAMomentAgo) {
    DeskApp app(std::move(session_), 11);
    ObjectModel model(app);
    ExplorerWindow* explorer = app.NewExplorer();
    const std::string path = "\\\\Mailbox - Ann\\Calendar\\Rooms";
    ASSERT_EQ(RunStoreTool({"mkfolder", path}), 0);
    std::unique_ptr<DeskSession> client;  // the client's own view of the store
    ASSERT_EQ(DeskSession::Logon(&client), com::S_OK);
    const FolderInfo* made = client->FindFolderByPath(QString::fromStdString(path));
    ASSERT_NE(made, nullptr);
    std::string name;
    EXPECT_EQ(FolderNameFromId(model, Hex(made->entryId), Hex(client->stores()[0].entryId), &name),
              com::S_OK);
    EXPECT_EQ(name, "Rooms");
    EXPECT_NE(TreeItem(explorer, made->entryId), nullptr);  // the pane was filled again with it
}

TEST_F(RefreshTest, AnotherProcessAddsChangesAndDeletesAndTheExplorerFollows) {
    Put(QStringLiteral("Here before"), 8, 9);
    DeskApp app(std::move(session_), 11);
    ExplorerWindow* explorer = app.NewExplorer();
    ASSERT_TRUE(explorer->showsCalendar());
    ASSERT_EQ(explorer->appointments().items().size(), 1u);

    std::string today = QDate::currentDate().toString(Qt::ISODate).toStdString();
    ASSERT_EQ(RunStoreTool({"put", "\\\\Mailbox - Ann\\Calendar", "--subject", "From elsewhere",
                            "--start", today + " 10:00", "--end", today + " 11:00", "--label", "3"}),
              0);
    ASSERT_TRUE(WaitForContents(explorer, [&] { return FindSubject(explorer, "From elsewhere"); }));
    const Appointment* added = FindSubject(explorer, "From elsewhere");
    EXPECT_EQ(added->label, 3);
    QByteArray id = added->entryId;

    ASSERT_EQ(RunStoreTool({"set", Hex(id), "--subject", "Renamed elsewhere"}), 0);
    ASSERT_TRUE(WaitForContents(explorer, [&] { return FindSubject(explorer, "Renamed elsewhere"); }));
    EXPECT_EQ(explorer->appointments().items().size(), 2u);

    ASSERT_EQ(RunStoreTool({"rm", Hex(id)}), 0);
    ASSERT_TRUE(WaitForContents(explorer, [&] { return explorer->appointments().items().size() == 1; }));
    EXPECT_NE(FindSubject(explorer, "Here before"), nullptr);
}

TEST_F(RefreshTest, TwoExplorersOnOneFolderBothSeeAnEditorsSave) {
    DeskApp app(std::move(session_), 11);
    ExplorerWindow* first = app.NewExplorer();
    ExplorerWindow* second = app.NewExplorer(first->currentFolder().entryId);
    EXPECT_EQ(app.Explorers().size(), 2u);
    Appointment fresh;
    fresh.subject = QStringLiteral("Saved in desk");
    fresh.start = QDateTime(QDate::currentDate(), QTime(9, 0)).toUTC();
    fresh.end = fresh.start.addSecs(3600);
    ASSERT_EQ(app.session().SaveAppointment(first->currentFolder(), &fresh), S_OK);
    for (ExplorerWindow* explorer : {first, second})
        EXPECT_TRUE(WaitForContents(explorer, [&] { return FindSubject(explorer, "Saved in desk"); }));
    // Deleting from the explorer moves the item out of both views.
    first->DeleteItem(fresh.entryId);
    for (ExplorerWindow* explorer : {first, second})
        EXPECT_TRUE(WaitForContents(explorer, [&] { return explorer->appointments().items().empty(); }));
}

}  // namespace
