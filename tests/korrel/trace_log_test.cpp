// The trace log: its line and banner format, the once-only rules, the detail file, the
// default path, the CRC table, lines from many threads, and the line limit.
#include "trace_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "temp_root.h"
#include "win/paths.h"

namespace {

using korrel::TraceLog;

// Reads in binary mode so each "\r\n" reaches Lines intact; a file that cannot be opened gives an
// empty string, which the check on the unwritten detail file further down relies on.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Splits only on "\r\n" and drops a trailing piece with no terminator, so each counted line must
// be a complete one: "a\r\nb" gives {"a"}.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0, end;
    while ((end = text.find("\r\n", at)) != std::string::npos) {
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

class TraceLogTest : public testing_support::RootTest {
  protected:
    // Every file a test writes sits under the fixture's private root, so runs do not see each
    // other's logs.
    std::string Path(const char* name) const { return (root_.path() / name).string(); }
};

// Trace calls made before Initialize or after Close write nothing, and the second Initialize adds
// no banner: 4 banner lines plus 3 traces make the 7 checked.
TEST_F(TraceLogTest, LinesFollowTheBannerWrittenOncePerProcess) {
    std::string path = Path("korrel.log");
    TraceLog log;
    log.Trace("CSession2::Logon", 1, "dropped before initialisation");
    log.Initialize(korrel::kTraceToFile, &path);
    log.Trace("CSession2::Logon", 8, "0x%X", 0x80004005u);
    log.Trace("CLibrary", 0, "Startup");
    log.Close();
    log.Trace("CLibrary", 0, "dropped after close");
    log.Initialize(korrel::kTraceToFile, &path);  // a second Library in the process
    log.Trace("CSession2::Logoff", 2, "Session shutdown");

    auto lines = Lines(ReadFile(path));
    ASSERT_EQ(lines.size(), 7u) << ReadFile(path);
    // The banner is framed by two rules of 54 '=' with the build line and the start time between
    // them.
    EXPECT_EQ(lines[0], std::string(54, '='));
    EXPECT_EQ(lines[1].rfind("Library Compiled: ", 0), 0u);
    EXPECT_TRUE(std::regex_match(
        lines[2], std::regex(R"(Log Started: \d{1,2}/\d{1,2}/\d{4} - \d{1,2}:\d{1,2})")))
        << lines[2];
    EXPECT_EQ(lines[3], std::string(54, '='));
    // A trace line is a date, an h:mm time with AM or PM, then Name(level) and the formatted
    // message; the three groups capture those last three parts.
    const std::regex line(R"(\d{1,2}/\d{1,2}/\d{4} \d{1,2}:\d\d [AP]M (\S+)\((\d+)\) (.*))");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[4], match, line)) << lines[4];
    EXPECT_EQ(match[1], "CSession2::Logon");
    EXPECT_EQ(match[2], "8");
    EXPECT_EQ(match[3], "0x80004005");
    EXPECT_TRUE(std::regex_search(lines[5], std::regex(R"( CLibrary\(0\) Startup$)")));
    EXPECT_TRUE(
        std::regex_search(lines[6], std::regex(R"( CSession2::Logoff\(2\) Session shutdown$)")));
}

// The stale text written first must be gone, because regex_match below has to cover the whole
// .info file with the single new detail line.
TEST_F(TraceLogTest, DetailLinesGoToTheInfoFileWithTheirPrefix) {
    std::string path = Path("trace.txt");
    {
        std::ofstream stale(path + ".info");
        stale << "from an earlier run\n";
    }
    TraceLog log;
    log.Initialize(korrel::kTraceToFile, &path);
    log.Detail("item %s changed\n", "{A}");
    std::string detail = ReadFile(path + ".info");
    // A hex value of at least four digits, a time to the millisecond with AM or PM, two spaces, a
    // dash-separated date, the fixed 0x00000001: prefix, then the message with its own newline.
    EXPECT_TRUE(std::regex_match(
        detail,
        std::regex(
            R"(0x[0-9a-f]{4,} \d\d:\d\d:\d\d\.\d{3}[AP]M  \d\d-\d\d-\d{4} 0x00000001: item \{A\} changed\n)")))
        << detail;
}

TEST_F(TraceLogTest, WithoutAPathTheFileIsKorrelTxtAtTheDriveRoot) {
    TraceLog log;
    log.Initialize(korrel::kTraceToFile, nullptr);
    // With a null path the log picks KORREL.TXT at the root of drive C, which the fixture maps to
    // the directory "C" under its root.
    EXPECT_EQ(log.path(), Path("C/KORREL.TXT"));  // "C:\" of a private root
    log.Trace("Test", 1, "x");
    EXPECT_NE(ReadFile(log.path()).find("Test(1) x"), std::string::npos);
    // No Detail call was made, so the .info file is empty or absent.
    EXPECT_FALSE(ReadFile(log.path() + ".info").size() > 0);
    const auto& crc = log.crcTable();
    EXPECT_EQ(crc[1], 0x77073096u);
    EXPECT_EQ(crc[255], 0x2D02EF8Du);
}

// 8 threads each writing 100 lines give 800 lines after the 4 banner lines, and the one long line
// makes 805.
TEST_F(TraceLogTest, LinesOfManyThreadsStayWholeAndLongOnesAreCut) {
    std::string path = Path("threads.log");
    TraceLog log;
    log.Initialize(korrel::kTraceToFile, &path);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 100; ++i)
                log.Trace("NotifyThreadProc", t, "0x%X", 0x80040000u + static_cast<unsigned>(i));
        });
    for (auto& thread : threads)
        thread.join();
    // A 10000-character message must be cut so that the written line, counted with its "\r\n",
    // equals kTraceLineLimit.
    log.Trace("Long", 1, "%s", std::string(10000, 'x').c_str());
    auto lines = Lines(ReadFile(path));
    ASSERT_EQ(lines.size(), 4u + 800u + 1u);
    // Each line must hold exactly one entry with nothing from another thread mixed in; t stays 0
    // to 7 (one digit) and i below 100 keeps the value between 0x80040000 and 0x80040063.
    const std::regex whole(R"(.* NotifyThreadProc\(\d\) 0x8004[0-9A-F]{4})");
    for (size_t i = 4; i < 804; ++i)
        ASSERT_TRUE(std::regex_match(lines[i], whole)) << lines[i];
    EXPECT_EQ(lines.back().size() + 2, korrel::kTraceLineLimit);
}

}  // namespace
