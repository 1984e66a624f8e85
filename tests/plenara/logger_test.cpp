// The error logger (reports into the helper library's log, the critical question once per
// run) and the debug log.
#include <gtest/gtest.h>

#include "app/debug_log.h"
#include "app/language.h"
#include "app/settings.h"
#include "host_fixture.h"

namespace {

using namespace plenara;
using plenara_test::HostTest;

// Each test gets its own CErrorLogger, built in SetUp over the host that HostTest prepares.
class LoggerTest : public HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        // InstDir, the source directory with a trailing slash, is written before the logger is
        // made, because the constructor reads registry values; MaxErrorCounterComesFromTheRegistry
        // shows this.
        host_->registry.SetValue(kPlenaraKey, "InstDir", std::string(PLENARA_SOURCE_DIR "/"));
        host_->logger = std::make_unique<CErrorLogger>(*host_);
    }
    // The error number, description, source and the line the error carries; the line is 50 here,
    // but logged lines come from the caller's arguments instead.
    ErrorInfo error_{3021, "No current record.", "DAO", 50};
};

TEST_F(LoggerTest, LogHandsTheReportToTheHelperLibrary) {
    // The procedure name and the line suffix are joined as given, and then ": " and the
    // description follow.
    host_->logger->Log(error_, error_.description, "CAppl_Init()", " Line = 50");
    std::string log = LibraryLog();
    EXPECT_NE(log.find("[3/3] CAppl_Init() Line = 50: No current record."), std::string::npos)
        << log;
    EXPECT_TRUE(prompt_.asked.empty());
    // With no MaxErrorCounter value stored, the logger falls back to 20.
    EXPECT_EQ(host_->logger->MaxErrorCounter(), 20);
}

// The log names the line label of the reporting procedure's failing statement, whatever line
// the error itself carries: none (a library's exception, a DAO failure) or a callee's.
TEST_F(LoggerTest, TheLogNamesTheReportingProceduresLine) {
    // LineComment(10) is expected to yield " Line = 10" with a leading space, as the first entry
    // below shows.
    host_->LogException(std::runtime_error("disk full"), "CAppl_InitOL()", 10, LineComment(10));
    host_->Log(ErrorInfo{3021, "No current record.", "DAO", 50}, "frmMain_FillMenu()", 30,
               LineComment(30));
    host_->LogException(HostError(ErrorInfo{5, "no desk", "Plenara", 0}),
                        "frmMain_TimerCheckOutlook_Timer()", 40, "Line = 40");
    std::string log = LibraryLog();
    for (const char* entry :
         {"CAppl_InitOL() Line = 10: disk full", "frmMain_FillMenu() Line = 30: No current record.",
          "frmMain_TimerCheckOutlook_Timer()Line = 40: no desk"})
        EXPECT_NE(log.find(entry), std::string::npos) << entry << "\n" << log;
    EXPECT_EQ(log.find("(line 0)"), std::string::npos) << log;
}

TEST_F(LoggerTest, CriticalAsksOncePerRunWhateverTheAnswer) {
    // Two answers are scripted, but only the first, No, is taken, since the question comes once.
    prompt_.answers = {PromptAnswer::kNo, PromptAnswer::kYes};
    for (int i = 0; i < 3; ++i)
        host_->logger->Critical(error_, "disk full", "CPlenara_Add()", " Line = 10");
    ASSERT_EQ(prompt_.asked.size(), 1u);
    const PromptRequest& question = prompt_.asked[0];
    EXPECT_EQ(question.buttons, PromptButtons::kYesNo);
    EXPECT_EQ(question.icon, PromptIcon::kExclamation);
    EXPECT_EQ(question.title, "Plenara");
    // The text is "Plenara " before the first language string, with the three strings joined by
    // newlines.
    EXPECT_EQ(question.text, "Plenara " + GetString(*host_, "CErrorLogger", "msgbox1a") + "\n" +
                                 GetString(*host_, "CErrorLogger", "msgbox1b") + "\n" +
                                 GetString(*host_, "CErrorLogger", "msgbox1c"));
    // Every report still reaches the log; No started no problem report.
    std::string log = LibraryLog();
    size_t count = 0;
    // Moving at past each hit counts every occurrence of "disk full"; the three calls give 3.
    for (size_t at = 0; (at = log.find("disk full", at)) != std::string::npos; ++at)
        ++count;
    EXPECT_EQ(count, 3u);
    EXPECT_FALSE(std::filesystem::exists(plenara_test::VelmoraDataFolder() / "Plenara-report-"));
    bool report = false;
    // The report file name only starts with the prefix, so the directory is scanned for any such
    // file.
    for (const auto& entry : std::filesystem::directory_iterator(plenara_test::VelmoraDataFolder()))
        report = report || entry.path().filename().string().starts_with("Plenara-report-");
    EXPECT_FALSE(report);
}

TEST_F(LoggerTest, YesStartsTheProblemReport) {
    prompt_.answers = {PromptAnswer::kYes};
    host_->logger->Critical(error_, "disk full", "CPlenara_Add()", " Line = 10");
    std::string report;
    for (const auto& entry : std::filesystem::directory_iterator(plenara_test::VelmoraDataFolder()))
        if (entry.path().filename().string().starts_with("Plenara-report-"))
            report = plenara_test::ReadFile(entry.path());
    EXPECT_NE(report.find("disk full"), std::string::npos) << report;
}

TEST_F(LoggerTest, MaxErrorCounterComesFromTheRegistry) {
    host_->registry.SetValue(kPlenaraKey, "MaxErrorCounter", std::string("35"));
    EXPECT_EQ(CErrorLogger(*host_).MaxErrorCounter(), 35);
    // A value that is not a number gives the default 20, and that default is written back to the
    // registry as "20".
    host_->registry.SetValue(kPlenaraKey, "MaxErrorCounter", std::string("abc"));
    EXPECT_EQ(CErrorLogger(*host_).MaxErrorCounter(), 20);
    EXPECT_EQ(ValueText(host_->registry.GetValue(kPlenaraKey, "MaxErrorCounter", std::string())),
              "20");
}

TEST_F(LoggerTest, TheDebugLogWritesOnlyWhenSwitchedOn) {
    // DebugLog writes debug.log under myDir, which points here at the test's temporary root.
    host_->myDir = root_.path().string() + "/";
    std::filesystem::path file = root_.path() / "debug.log";
    // debugLog is still false, so the file is not even created.
    DebugLog(*host_, 1, "CAppl_Init()");
    EXPECT_FALSE(std::filesystem::exists(file));

    host_->debugLog = true;
    // Step 1 with a procedure name writes two lines, the Sub/Func header and its Step=1 line, so
    // these three calls give four lines.
    DebugLog(*host_, 1, "clsFakeExplorer_AddMenu()");
    DebugLog(*host_, 2);
    DebugLog(*host_, 9, "", "END_clsFakeExplorer_AddMenu()");
    std::string log = plenara_test::ReadFile(file);
    std::vector<std::string> lines;
    // Only text followed by CRLF is collected, which is why the final CRLF is checked separately
    // below.
    for (size_t start = 0, end; (end = log.find("\r\n", start)) != std::string::npos;
         start = end + 2)
        lines.push_back(log.substr(start, end - start));
    ASSERT_EQ(lines.size(), 4u) << log;
    EXPECT_TRUE(lines[0].ends_with("=========== Sub/Func clsFakeExplorer_AddMenu():")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("  Step=1")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with("  Step=2")) << lines[2];
    EXPECT_TRUE(lines[3].ends_with("  Step=9     Note=END_clsFakeExplorer_AddMenu()")) << lines[3];
    EXPECT_TRUE(log.ends_with("\r\n"));
    // The date and time lead every line: "<short date> <long time>".
    EXPECT_NE(lines[1].find('/'), std::string::npos);
    EXPECT_NE(lines[1].find(':'), std::string::npos);
}

}  // namespace
