// Changes another process makes to the shown folder reach an open explorer by themselves.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>

#include "child_process.h"
#include "desk_fixture.h"
#include "ui/desk_app.h"
#include "ui/explorer_window.h"

namespace {

using namespace desk;
using desk_test::DeskFixture;
using com::S_OK;

// Waits, serving the event loop, until `done` holds after a contents change of `explorer`;
// false after `timeoutMs` without it.
template <class Predicate>
bool WaitForContents(ExplorerWindow* explorer, Predicate done, int timeoutMs = 10000) {
    if (done()) return true;
    QEventLoop loop;
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(explorer, &ExplorerWindow::contentsChanged, &loop, [&] {
        if (done()) loop.quit();
    });
    timeout.start(timeoutMs);
    loop.exec();
    return done();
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
