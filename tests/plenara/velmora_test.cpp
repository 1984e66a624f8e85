// The helper library bound at run time: present (log, about box, help, problem report,
// the record's callbacks) and absent (every call does nothing).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <fstream>

#include "host_fixture.h"

namespace {

using namespace plenara;
using plenara_test::HostTest;
using plenara_test::ReadFile;
using plenara_test::VelmoraDataFolder;

// Returns the first visible top-level widget with this object name, or null, so a window that was
// closed is not found.
QWidget* TopLevel(const char* name) {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == name && widget->isVisible()) return widget;
    return nullptr;
}

using VelmoraTest = HostTest;

// The record's size is 68, and its addinPath callback returns an empty string.
TEST_F(VelmoraTest, TheRecordCarriesTheHostsCallbacks) {
    EXPECT_EQ(record_.cbSize, 68u);
    ASSERT_NE(record_.addinPath, nullptr);
    EXPECT_STREQ(record_.addinPath(), "");
    int shown = 0;
    SetWizardCallback([&] { ++shown; });
    record_.showWizard();
    // Clearing with an empty function makes the next showWizard do nothing, so the count stays at
    // 1.
    SetWizardCallback({});
    record_.showWizard();
    EXPECT_EQ(shown, 1);
}

TEST_F(VelmoraTest, PresentLibraryLogsShowsAndReports) {
    ASSERT_TRUE(host_->lib->loaded());
    // The last two arguments and the source make the log line, for example "[3/3]
    // CDatabase_GetItem() Line = 30: Type mismatch".
    host_->lib->LogMsg("Type mismatch", 30, "CDatabase_GetItem() Line = 30", 3, 3);
    EXPECT_EQ(host_->lib->InitComplete(), 0);
    std::string log = LibraryLog();
    EXPECT_NE(log.find("[3/3] CDatabase_GetItem() Line = 30: Type mismatch"), std::string::npos);
    EXPECT_NE(log.find("initialisation complete"), std::string::npos);

    host_->lib->ShowAbout();
    QWidget* about = TopLevel("VelmoraAbout");
    ASSERT_NE(about, nullptr);
    QStringList texts;
    for (QLabel* label : about->findChildren<QLabel*>())
        texts << label->text();
    EXPECT_TRUE(texts.join(' ').contains("Plenara")) << texts.join(' ').toStdString();
    EXPECT_TRUE(texts.join(' ').contains("Version 1.0"));
    about->close();

    // The report box names the file it wrote; the loop finds files starting with "Plenara-report-"
    // in the data folder, checks that the box text holds the path, and expects the report to carry
    // the program's version and the message logged earlier.
    host_->lib->ReportProblem();
    auto* box = qobject_cast<QMessageBox*>(TopLevel("VelmoraReport"));
    ASSERT_NE(box, nullptr);
    std::string where = box->text().toStdString();
    box->close();
    std::string report;
    for (const auto& entry : std::filesystem::directory_iterator(VelmoraDataFolder()))
        if (entry.path().filename().string().starts_with("Plenara-report-")) {
            EXPECT_NE(where.find(entry.path().string()), std::string::npos) << where;
            report = ReadFile(entry.path());
        }
    EXPECT_NE(report.find("Plenara 1.0"), std::string::npos) << report;
    EXPECT_NE(report.find("Type mismatch"), std::string::npos) << report;
}

TEST_F(VelmoraTest, HelpOpensTheTopicWithTheDesktopOpener) {
    std::filesystem::path bin = root_.path() / "bin";
    std::filesystem::create_directories(bin);
    // The fake opener writes its argument into a pipe; reading it waits for the opener.
    std::filesystem::path opened = root_.path() / "opened";
    ASSERT_EQ(mkfifo(opened.c_str(), 0600), 0);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\necho \"$1\" > " << opened.string() << "\n";
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    // The fake's folder goes first on PATH so it is found before any real opener, and the saved
    // PATH is put back once the call returns.
    std::string path = std::getenv("PATH");
    setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
    // The help folder ends in "/", so the topic is appended directly to give the path the fake
    // receives.
    record_.helpFolder = "/usr/share/plenara/help/";
    host_->lib->InitEx(record_);
    host_->lib->ShowContextHelp("Management_panel.htm");
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(ReadFile(opened), "/usr/share/plenara/help/Management_panel.htm\n");
}

TEST_F(VelmoraTest, AbsentLibraryMakesEveryCallDoNothing) {
    // Rebuilds the host without the library loaded.
    MakeHost(false);
    EXPECT_FALSE(host_->lib->loaded());
    // Only the initialisation reports it, as Visual Basic's "File not found" of the library.
    try {
        host_->lib->InitEx(record_);
        ADD_FAILURE() << "InitEx without the library returned";
    } catch (const HostError& error) {
        EXPECT_EQ(error.info().number, 53);
        EXPECT_EQ(error.info().description, "File not found: libNoSuchVelmora.so");
    }
    host_->lib->LogMsg("text", 10, "source", 3, 3);
    EXPECT_EQ(host_->lib->InitComplete(), 0);
    host_->lib->ShowAbout();
    host_->lib->ShowContextHelp("x.htm");
    host_->lib->ReportProblem();
    // No data folder means neither a log nor a report was written.
    EXPECT_FALSE(std::filesystem::exists(VelmoraDataFolder()));
    EXPECT_EQ(TopLevel("VelmoraAbout"), nullptr);
    EXPECT_EQ(TopLevel("VelmoraReport"), nullptr);
    // The error logger works without it.
    host_->logger = std::make_unique<CErrorLogger>(*host_);
    host_->logger->Log(ErrorInfo{5, "x", "y", 10}, "x", "proc()", " Line = 10");
}

}  // namespace
