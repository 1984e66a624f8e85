// The jetdb program as a user runs it: statements that are empty, several statements at once,
// and Jet's date literals.
#include <gtest/gtest.h>

#include "temp_root.h"
#include "tool_run.h"

namespace {

using testing_support::RunTool;
using testing_support::ToolRun;

class JetdbToolTest : public testing_support::RootTest {
  protected:
    void SetUp() override {
        path_ = (root_.path() / "korrel.mdb").string();
        ASSERT_EQ(Jetdb({"create-library", path_}).code, 0);
    }
    ToolRun Jetdb(const std::vector<std::string>& args) { return RunTool(JETDB_TOOL, args); }
    ToolRun Sql(const std::string& statement) { return Jetdb({"sql", path_, statement}); }

    std::string path_;
};

TEST_F(JetdbToolTest, StatementsAreRunOneAtATimeAndNeverCrash) {
    struct Case {
        std::string statement;
        int code;
        std::string err;  // the start of what is said on standard error
    };
    const Case cases[] = {
        {"", 1, "jetdb: error 3129: Invalid SQL statement"},
        {" \t\n", 1, "jetdb: error 3129: Invalid SQL statement"},
        {"SELECT ID FROM tblItem; DROP TABLE tblItem", 1,
         "jetdb: error 3142: Characters found after end of SQL statement."},
        {"INSERT INTO tblItem (ID, LastModified) VALUES ('a', #12/01/2026#)", 0, ""},
    };
    for (const Case& c : cases) {
        ToolRun run = Sql(c.statement);
        EXPECT_EQ(run.code, c.code) << '"' << c.statement << "\": " << run.err;
        EXPECT_EQ(run.err.substr(0, c.err.size()), c.err) << c.statement;
    }
    ToolRun rows = Sql("SELECT ID FROM tblItem WHERE LastModified = #12/1/2026 00:00#");
    EXPECT_EQ(rows.code, 0) << rows.err;
    EXPECT_EQ(rows.out, "ID\na\n");  // the table is still there, with the row
}

}  // namespace
