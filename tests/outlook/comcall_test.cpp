// comcall, the real program, driving the RDO session from the command line.
#include "rdo_fixture.h"
#include "run_command.h"

namespace rdo_test {
namespace {

using testing_support::CommandResult;

// Appends args to the program path as one command line; the single-quoted scripts double each
// backslash once for C++ and again for the script's own string literals.
CommandResult Comcall(const std::string& args) {
    return testing_support::RunCommand(std::string(COMCALL) + " " + args);
}

using ComcallTest = RdoFixture;

TEST_F(ComcallTest, DrivesTheSessionByProgIdAndMemberPaths) {
    // The script is a list of member paths on the session separated by semicolons. Only paths that
    // yield a value print a line, and a semicolon inside a quoted string stays part of the text.
    // The name "team" finds "Team" regardless of case.
    CommandResult made = Comcall(
        "Redemption.RDOSession 'Logon ; GetDefaultFolder(9).Folders.Add(\"Team\").FolderPath ;"
        " GetDefaultFolder(9).Folders.Item(\"team\").Items.Add(1).Save ;"
        " GetFolderFromPath(\"\\\\\\\\Mailbox - Ann\\\\Calendar\\\\Team\").Items.Item(1).Subject = "
        "\"From the shell; with a semicolon\" ;"
        " GetFolderFromPath(\"\\\\\\\\Mailbox - Ann\\\\Calendar\\\\Team\").Items.Count'");
    EXPECT_EQ(made.code, 0) << made.out;
    EXPECT_EQ(made.out, "\\\\Mailbox - Ann\\Calendar\\Team\n1\n");

    CommandResult listed =
        Comcall("Redemption.RDOSession 'Logon; Stores; GetDefaultFolder(9).Folders'");
    EXPECT_EQ(listed.code, 0) << listed.out;
    // Collections print a count line, then one indented, one-based line per member.
    EXPECT_EQ(listed.out,
              "3 item(s)\n  1: Mailbox - Ann\n  2: Public Folders\n  3: Archive\n"
              "1 item(s)\n  1: Team\n");

    CommandResult failed =
        Comcall("Redemption.RDOSession 'Logon; GetFolderFromPath(\"\\\\\\\\Nowhere\")'");
    // A failing call exits with 1 and prints its message and HRESULT.
    EXPECT_EQ(failed.code, 1);
    EXPECT_NE(failed.out.find("No folder at"), std::string::npos) << failed.out;
    EXPECT_NE(failed.out.find("0x8004010F"), std::string::npos) << failed.out;

    // A script that does not parse exits with 2, an unknown class with 1, and --help with 0.
    EXPECT_EQ(Comcall("Redemption.RDOSession 'Logon; Items.Item(1'").code, 2);
    EXPECT_EQ(Comcall("No.Such.Class Anything").code, 1);
    EXPECT_EQ(Comcall("--help").code, 0);
}

}  // namespace
}  // namespace rdo_test
