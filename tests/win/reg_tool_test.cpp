/*
 * Drives the reg command in-process through regtool::RunReg. Prompt answers are fed through an
 * input stream, and both output streams are captured so results can be compared with what a
 * command-line user would see. The tests cover adding, querying, overwriting and deleting values,
 * the cleanup after a failed add, and the rejection of bad command lines.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "reg_commands.h"
#include "temp_root.h"

namespace {

using RegToolTest = testing_support::RootTest;

struct RegRun {
    int code;
    std::string out;
    std::string err;
};

// answers is read as the user's typed replies, one line per prompt. The default empty stream gives
// the command nothing to read.
RegRun Reg(std::vector<std::string> args, const std::string& answers = "") {
    std::istringstream in(answers);
    std::ostringstream out, err;
    int code = regtool::RunReg(args, in, out, err);
    return {code, out.str(), err.str()};
}

TEST_F(RegToolTest, AddQueryDeleteInTheMannerOfRegExe) {
    const std::string key = "HKCU\\Software\\Velmora\\Plenara";
    // Without /t the type is REG_SZ, /ve addresses the default value, and REG_MULTI_SZ data
    // separates its strings with \0.
    EXPECT_EQ(Reg({"add", key, "/v", "SyncTime", "/d", "10"}).code, 0);
    EXPECT_EQ(Reg({"add", key, "/v", "Count", "/t", "REG_DWORD", "/d", "0x1F"}).code, 0);
    EXPECT_EQ(Reg({"add", key, "/ve", "/d", "default"}).code, 0);
    EXPECT_EQ(Reg({"add", key + "\\Child", "/v", "List", "/t", "REG_MULTI_SZ", "/d", "a\\0b"}).code,
              0);

    RegRun query = Reg({"query", key});
    EXPECT_EQ(query.code, 0);
    // The query shows the full root name and lists the default value first as (Default), whatever
    // the order of adding. The other values follow in the order they were added, DWORD data in
    // lower-case hex. Subkeys appear by name after the values, without their own values.
    EXPECT_EQ(query.out,
              "\nHKEY_CURRENT_USER\\Software\\Velmora\\Plenara\n"
              "    (Default)    REG_SZ    default\n"
              "    SyncTime    REG_SZ    10\n"
              "    Count    REG_DWORD    0x1f\n"
              "\nHKEY_CURRENT_USER\\Software\\Velmora\\Plenara\\Child\n\n");
    // Key path and value name are matched case-insensitively, while the output keeps the stored
    // case.
    RegRun one =
        Reg({"query", "hkey_current_user\\software\\velmora\\plenara\\child", "/v", "list"});
    EXPECT_NE(one.out.find("    List    REG_MULTI_SZ    a\\0b\n"), std::string::npos);

    // Overwriting without /f prompts on standard output. The answer no ends with code 1, and yes
    // writes the new data.
    RegRun refused = Reg({"add", key, "/v", "SyncTime", "/d", "20"}, "no\n");
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.out.find("Value SyncTime exists, overwrite(Yes/No)?"), std::string::npos);
    EXPECT_EQ(Reg({"add", key, "/v", "SyncTime", "/d", "20"}, "yes\n").code, 0);
    EXPECT_NE(Reg({"query", key, "/v", "SyncTime"}).out.find("REG_SZ    20"), std::string::npos);

    EXPECT_EQ(Reg({"delete", key, "/v", "SyncTime", "/f"}).code, 0);
    RegRun missing = Reg({"query", key, "/v", "SyncTime"});
    EXPECT_EQ(missing.code, 1);
    // A missing value fails with code 1 and this message on the error stream.
    EXPECT_EQ(missing.err,
              "ERROR: The system was unable to find the specified registry key or value.\n");
    // Deleting without /v removes the key itself, so querying it afterwards fails.
    EXPECT_EQ(Reg({"delete", key, "/f"}).code, 0);
    EXPECT_EQ(Reg({"query", key}).code, 1);
}

TEST_F(RegToolTest, AFailedAddLeavesNoKeyBehind) {
    // The 20000-character value name must make the add fail. The key it was asked to create must
    // then not exist, while a parent that existed beforehand must still be there.
    const std::string longName(20000, 'n');
    struct Case {
        const char* label;
        std::string parent;  // exists before the command ("" for none)
        std::string key;
    };
    const Case cases[] = {
        {"new key", "", "HKCU\\Software\\Fresh"},
        {"new keys below an existing one", "HKCU\\Software\\Old", "HKCU\\Software\\Old\\A\\B"},
    };
    for (const Case& c : cases) {
        if (!c.parent.empty()) {
            ASSERT_EQ(Reg({"add", c.parent, "/f"}).code, 0) << c.label;
        }
        RegRun failed = Reg({"add", c.key, "/v", longName, "/d", "x", "/f"});
        EXPECT_EQ(failed.code, 1) << c.label;
        EXPECT_EQ(failed.err, "ERROR: The parameter is incorrect.\n") << c.label;
        EXPECT_EQ(Reg({"query", c.key}).code, 1) << c.label << ": the key stayed";
        if (!c.parent.empty()) {
            EXPECT_EQ(Reg({"query", c.parent}).code, 0) << c.label;
        }
    }
}

TEST_F(RegToolTest, BadCommandLinesFailWithUsageHints) {
    // An unknown root name, non-numeric REG_DWORD data and an unknown command each end with code
    // 1. --help prints usage to standard output with code 0.
    EXPECT_EQ(Reg({"query", "HKXX\\Software"}).code, 1);
    EXPECT_EQ(Reg({"add", "HKCU\\A", "/t", "REG_DWORD", "/v", "x", "/d", "notanumber"}).code, 1);
    EXPECT_EQ(Reg({"frobnicate", "HKCU"}).code, 1);
    RegRun help = Reg({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("reg query KEY"), std::string::npos);
}

}  // namespace
