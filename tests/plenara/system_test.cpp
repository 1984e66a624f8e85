// mSystem: FileExists, GUIDs, SQL quoting, the desk watch, and the window helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QDialog>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <fstream>
#include <set>

#include "app/window.h"
#include "host_fixture.h"
#include "win/kernel.h"

namespace {

using namespace plenara;
using plenara_test::HostTest;

using SystemTest = HostTest;

// Each case gives the file and folder arguments and the expected answer; the table expects a
// non-empty folder to decide on its own (missing.mdb with an existing folder is true), and the
// folder path with its trailing "/" passed as the file to be false, while "sub" without the slash
// is true.
TEST_F(SystemTest, FileExistsFindsFilesWhateverTheirAttributesAndCase) {
    std::filesystem::path folder = root_.path() / "data";
    std::filesystem::create_directories(folder / "sub");
    std::filesystem::create_directories(root_.path() / "empty");
    std::ofstream(folder / "Normal.mdb") << "x";
    std::ofstream(folder / "readonly.txt") << "x";
    // Mode 0444 makes the file read-only, so its case checks that this attribute does not hide the
    // file.
    chmod((folder / "readonly.txt").c_str(), 0444);
    // The trailing "/" lets names be appended directly, and the last case passes this folder path
    // itself as the file.
    std::string f = folder.string() + "/";
    const struct {
        std::string file, folder;
        bool exists;
    } cases[] = {
        {"", "", false},
        {"", f, true},
        {"", root_.path().string() + "/empty", true},
        {"", f + "missing", false},
        {f + "Normal.mdb", "", true},  // a file with no other attribute than "normal"
        {f + "NORMAL.MDB", "", true},
        {f + "readonly.txt", "", true},
        {f + "sub", "", true},
        {f + "missing.mdb", "", false},
        {f + "missing.mdb", f, true},  // with a folder the file is not looked at
        {f + "nowhere/Normal.mdb", "", false},
        {f, "", false},
    };
    // Both arguments are printed in quotes so that an empty one is still visible in a failure.
    for (const auto& c : cases)
        EXPECT_EQ(FileExists(c.file, c.folder), c.exists)
            << "'" << c.file << "' '" << c.folder << "'";
}

TEST_F(SystemTest, TextHelpers) {
    std::set<std::string> guids;
    // A hundred calls must give 38-character strings starting with '{', and the set must end with
    // 100 entries, so no two GUIDs repeat.
    for (int i = 0; i < 100; ++i) {
        std::string guid = NewGUID();
        EXPECT_EQ(guid.size(), 38u);
        EXPECT_EQ(guid.front(), '{');
        guids.insert(guid);
    }
    EXPECT_EQ(guids.size(), 100u);
    // SqlQuote doubles each single quote: the two-quote input becomes four, and empty text stays
    // empty.
    const std::pair<std::string, std::string> quotes[] = {
        {"O'Brien", "O''Brien"}, {"plain", "plain"}, {"''", "''''"}, {"", ""}};
    for (const auto& [text, quoted] : quotes)
        EXPECT_EQ(SqlQuote(text), quoted);
    // The explicit length of 8 keeps the NUL and "rest" in the string; TrimNull cuts at the first
    // NUL, and text without one comes back whole.
    EXPECT_EQ(TrimNull(std::string("ann\0rest", 8)), "ann");
    EXPECT_EQ(TrimNull("ann"), "ann");
    EXPECT_FALSE(GetSpecialFolder(26).empty());
    // An unknown folder number gives an empty string.
    EXPECT_EQ(GetSpecialFolder(9999), "");
    EXPECT_FALSE(GetWindowsUserName().empty());
    EXPECT_EQ(GetProfileName(), "");  // no default profile in a fresh root
    EXPECT_TRUE(ProgramFolder().ends_with("/"));
}

TEST_F(SystemTest, IsOutlookFollowsTheDeskMutex) {
    EXPECT_FALSE(IsOutlook(*host_));
    {
        // The named mutex exists only inside this scope; UniqueHandle closes it at the closing
        // brace, so the check after the block expects false again.
        win::UniqueHandle mutex(win::CreateMutex(0, "_outlook_mutex_"));
        ASSERT_TRUE(mutex);
        EXPECT_TRUE(IsOutlook(*host_));
    }
    EXPECT_FALSE(IsOutlook(*host_));
}

TEST_F(SystemTest, CloseWindowsByTitleClosesOnlyMatchingWindows) {
    QWidget plenara, other, lower;
    // Disabling the close button does not stop CloseWindowsByTitle from closing this window.
    EnableCloseButton(*host_, &plenara, false);  // the program's own close is not refused
    plenara.setWindowTitle("Plenara - Manage");
    other.setWindowTitle("Calendar");
    lower.setWindowTitle("plenara");
    for (QWidget* w : {&plenara, &other, &lower})
        w->show();
    // Only the window whose title contains "Plenara" in this exact case closes; "Calendar" and the
    // lower-case "plenara" stay shown.
    CloseWindowsByTitle("Plenara");
    EXPECT_FALSE(plenara.isVisible());
    EXPECT_TRUE(other.isVisible());
    EXPECT_TRUE(lower.isVisible());  // the comparison minds the case
}

TEST_F(SystemTest, TopMostAndTheCloseButton) {
    QWidget form;
    form.setGeometry(40, 50, 300, 200);
    form.show();
    // Changing window flags in Qt hides the widget, so these checks expect OnTop to keep it
    // visible and at its geometry of 40, 50, 300 by 200.
    OnTop(*host_, &form);
    EXPECT_TRUE(form.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(form.geometry(), QRect(40, 50, 300, 200));
    NotOnTop(*host_, &form);
    EXPECT_FALSE(form.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(form.isVisible());

    // With the button disabled, both the window handle's close and QWidget::close are refused and
    // the form stays visible; EnableCloseButton returns 0 here and -1 for a null widget.
    ASSERT_EQ(EnableCloseButton(*host_, &form, false), 0);
    EXPECT_FALSE(form.windowFlags().testFlag(Qt::WindowCloseButtonHint));
    ASSERT_TRUE(form.windowHandle());
    form.windowHandle()->close();  // as the window manager's Close does
    EXPECT_TRUE(form.isVisible());
    form.close();
    EXPECT_TRUE(form.isVisible());
    ASSERT_EQ(EnableCloseButton(*host_, &form, true), 0);
    EXPECT_TRUE(form.windowFlags().testFlag(Qt::WindowCloseButtonHint));
    form.windowHandle()->close();
    EXPECT_FALSE(form.isVisible());
    // The program itself unloads a window whose Close button is disabled.
    form.show();
    EnableCloseButton(*host_, &form, false);
    // UnloadWindow closes the form despite the disabled button and returns true.
    EXPECT_TRUE(UnloadWindow(&form));
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(EnableCloseButton(*host_, nullptr, false), -1);
}

// A modal dialog made top-most or not while it runs (before its help opens) keeps running.
TEST_F(SystemTest, TopMostChangesLeaveAModalLoopRunning) {
    QDialog dialog;
    bool laterTurn = false;
    // The flag changes run inside the dialog's own modal loop; the nested single-shot fires on a
    // later turn, so reaching it and getting Accepted shows that the hides caused by the flag
    // changes did not end exec.
    QTimer::singleShot(0, &dialog, [&] {
        OnTop(*host_, &dialog);
        NotOnTop(*host_, &dialog);
        OnTop(*host_, &dialog);
        QTimer::singleShot(0, &dialog, [&] {
            laterTurn = true;
            dialog.accept();
        });
    });
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_TRUE(laterTurn);
    EXPECT_TRUE(dialog.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
}

}  // namespace
