// OLE DB-style access: the library's upgrade, its parameterised statements, over-long
// parameters, and sessions on several threads at once.
#include "db/oledb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "library_schema.h"
#include "temp_root.h"

namespace {

using namespace db;
using namespace db::oledb;
using com::E_FAIL;
using com::E_INVALIDARG;
using com::FAILED;
using com::S_OK;
using com::SUCCEEDED;

// SetUp makes a new library file under root_ and opens one data source on it; the helpers open
// sessions from that source, so each test starts from an empty tblItem that has no Version column.
class OleDbTest : public testing_support::RootTest {
  protected:
    void SetUp() override {
        path_ = (root_.path() / "korrel.mdb").string();
        ASSERT_EQ(jetdb::CreateLibraryDatabase(path_).number, 0);  // tblItem without Version
        std::string description;
        // The connection string quotes the path so that a path containing spaces or semicolons
        // stays one value; on failure `description` is printed with the assertion.
        ASSERT_EQ(DataSource::Open("Provider=Microsoft.Jet.OLEDB.4.0;Data Source=\"" + path_ + "\"",
                                   &source_, &description),
                  S_OK)
            << description;
    }

    // A failed open is recorded by EXPECT but does not stop the test, so the caller gets back
    // whatever `session` holds.
    std::unique_ptr<Session> NewSession() {
        std::unique_ptr<Session> session;
        EXPECT_EQ(source_->OpenSession(&session), S_OK);
        return session;
    }

    // Runs `sql` with text parameters (at most 1024 bytes each); the rows it changed.
    HRESULT Run(Session* session, const std::string& sql, const std::vector<std::string>& texts,
                long* changed = nullptr) {
        std::unique_ptr<Command> command;
        // If Prepare fails, no parameter is bound and Execute is skipped, so the caller sees
        // Prepare's error.
        HRESULT hr = session->Prepare(sql, &command);
        // Parameters are numbered from 1, so texts[0] binds the first `?`.
        for (size_t i = 0; i < texts.size() && SUCCEEDED(hr); ++i)
            hr = command->SetString(static_cast<int>(i + 1), texts[i], 1024);
        // Starts at 0 so that `*changed` is 0 whenever Execute is not reached.
        long rows = 0;
        if (SUCCEEDED(hr)) hr = command->Execute(&rows);
        if (changed) *changed = rows;
        return hr;
    }

    // The upgrade as the library runs it at logon: S_OK from the ALTER alone lets the
    // UPDATE run; any failure aborts.
    HRESULT Upgrade() {
        auto session = NewSession();
        EXPECT_EQ(session->StartTransaction(ISOLATIONLEVEL_READCOMMITTED), S_OK);
        // On a database that already has Version, the ALTER fails with DB_E_ERRORSINCOMMAND (see
        // the second Upgrade call in the first test).
        HRESULT hr = Run(session.get(), "ALTER TABLE tblItem ADD COLUMN Version NUMBER", {});
        // Kept apart from `hr` so the caller learns only whether the column was added, not how the
        // UPDATE went.
        HRESULT altered = hr;
        // Compares with S_OK exactly, so a success code other than S_OK also skips the UPDATE.
        if (hr == S_OK)
            hr = Run(session.get(),
                     "\n\t\tUPDATE tblItem SET Version=2.0 WHERE Version IS NULL;\n\t", {});
        // Commits only when every step succeeded; otherwise it aborts, so a failed ALTER leaves
        // nothing behind.
        EXPECT_EQ(FAILED(hr) ? session->Abort() : session->Commit(), S_OK);
        return altered;
    }

    // Every row of a query, each column as a string cut to 1024 bytes ("<null>" for null).
    std::vector<std::vector<std::string>> Rows(Session* session, const std::string& sql,
                                               const std::vector<std::string>& texts) {
        std::unique_ptr<Command> command;
        std::vector<std::vector<std::string>> rows;
        EXPECT_EQ(session->Prepare(sql, &command), S_OK) << sql;
        // Without a command there is nothing to run, so an empty result is returned after the
        // failed check.
        if (!command) return rows;
        for (size_t i = 0; i < texts.size(); ++i)
            command->SetString(static_cast<int>(i + 1), texts[i], 1024);
        std::unique_ptr<Rowset> rowset;
        long ignored = 0;
        EXPECT_EQ(command->Execute(&ignored, &rowset), S_OK) << sql;
        // MoveNext gives DB_S_ENDOFROWSET after the last row, which ends the loop; a null rowset
        // yields no rows.
        while (rowset && rowset->MoveNext() == S_OK) {
            std::vector<std::string> row;
            // Columns are numbered from 0, unlike parameters, which start at 1.
            for (int c = 0; c < rowset->ColumnCount(); ++c) {
                std::string value;
                bool isNull = false;
                rowset->GetString(c, 1024, &value, &isNull);
                row.push_back(isNull ? "<null>" : value);
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }

    std::string path_;
    // Shared so that sessions on several threads can be opened from one source.
    std::shared_ptr<DataSource> source_;
};

TEST_F(OleDbTest, TheUpgradeAddsVersionOnceAndMarksTheRowsItFound) {
    auto session = NewSession();
    // This row is written before the upgrade, so it exists when the UPDATE looks for null Version
    // values.
    ASSERT_EQ(Run(session.get(),
                  "INSERT INTO tblItem (ID,EntryID,StoreID, LastModified) VALUES (?,?,?,Now())",
                  {"{A}", "E1", "S1"}),
              S_OK);
    // Adds Version and sets it to 2.0 on {A}, which then reads back as the text "2.000000".
    EXPECT_EQ(Upgrade(), S_OK);
    EXPECT_EQ(Upgrade(), DB_E_ERRORSINCOMMAND);  // the column is there: nothing changes
    EXPECT_EQ(Rows(session.get(), "SELECT ID, Version FROM tblItem", {}),
              (std::vector<std::vector<std::string>>{{"{A}", "2.000000"}}));
    // ImportItem's rows have no Version until the item code rewrites them.
    ASSERT_EQ(Run(session.get(),
                  "INSERT INTO tblItem (ID,EntryID,StoreID, LastModified) VALUES (?,?,?,Now())",
                  {"{B}", "E2", "S1"}),
              S_OK);
    // A row inserted after the upgrade is not touched by it, so its Version is null.
    EXPECT_EQ(Rows(session.get(), "SELECT Version FROM tblItem WHERE ID=?", {"{B}"}),
              (std::vector<std::vector<std::string>>{{"<null>"}}));
}

// A table made with Jet's DDL has Jet's fields: a Text field refuses a longer value, a date
// field takes an automation date. A second definition, or one that is not Jet's, fails.
TEST_F(OleDbTest, CreateTableMakesJetFields) {
    auto session = NewSession();
    // TEXT(5) limits ID to 5 characters: "{ABC}" is exactly 5 and is accepted, while "{ABCD}" is 6
    // and is refused.
    ASSERT_EQ(Run(session.get(), "CREATE TABLE tblDeletedItem (ID TEXT(5), Deleted DATETIME)", {}),
              S_OK);
    EXPECT_EQ(Run(session.get(),
                  "INSERT INTO tblDeletedItem (ID, Deleted) VALUES (?, #12/14/2026#)", {"{ABC}"}),
              S_OK);
    EXPECT_TRUE(FAILED(Run(session.get(),
                           "INSERT INTO tblDeletedItem (ID, Deleted) VALUES (?, #12/14/2026#)",
                           {"{ABCD}"})));
    // The date literal reads back as its automation date number, 46370, and the refused insert
    // leaves no row.
    EXPECT_EQ(Rows(session.get(), "SELECT ID, Deleted FROM tblDeletedItem", {}),
              (std::vector<std::vector<std::string>>{{"{ABC}", "46370.000000"}}));
    const char* refused[] = {
        "CREATE TABLE tblDeletedItem (ID TEXT(5))",     // exists
        "CREATE TABLE tblOther (ID TEXT(5), Deleted)",  // no type
        "CREATE TABLE tblOther (Deleted DATETIME(8))",  // a size only Text has
    };
    for (const char* sql : refused)
        EXPECT_TRUE(FAILED(Run(session.get(), sql, {}))) << sql;
}

// The library's statements with their parameters, the rows they leave and read.
TEST_F(OleDbTest, TheLibraryStatementsGiveTheirRows) {
    // Run first so Version exists for the INSERT below; its result does not matter here.
    Upgrade();
    auto session = NewSession();
    std::unique_ptr<Command> append;
    ASSERT_EQ(session->Prepare("\n\t\tINSERT INTO tblItem (ID,EntryID,StoreID, LastModified, "
                               "Version)\n\t\tVALUES (?,?,?,?, 3.0)\n\t",
                               &append),
              S_OK);
    // The last argument is the longest value the parameter accepts: 50 bytes for ID, matching the
    // refusal of 51 bytes in the over-long parameter test.
    append->SetString(1, "{A}", 50);
    append->SetString(2, "E1", 255);
    append->SetString(3, "S1", 1024);
    // LastModified is bound as an automation date; the .5 is half a day, and it must come back
    // unchanged through GetDouble.
    append->SetDouble(4, 46006.5);
    long changed = 0;
    ASSERT_EQ(append->Execute(&changed), S_OK);
    EXPECT_EQ(changed, 1);
    std::unique_ptr<Command> read;
    ASSERT_EQ(session->Prepare(
                  "SELECT ID, StoreID, LastModified, Version FROM tblItem WHERE EntryID=?", &read),
              S_OK);
    read->SetString(1, "e1", 255);  // text compares without case
    std::unique_ptr<Rowset> rows;
    ASSERT_EQ(read->Execute(&changed, &rows), S_OK);
    ASSERT_EQ(rows->MoveNext(), S_OK);
    double modified = 0, version = 0;
    bool isNull = true;
    // Column 2 is LastModified, counted from 0 in the SELECT list.
    ASSERT_EQ(rows->GetDouble(2, &modified, &isNull), S_OK);
    EXPECT_EQ(modified, 46006.5);
    ASSERT_EQ(rows->GetDouble(3, &version, &isNull), S_OK);
    EXPECT_EQ(version, 3.0);
    // A second MoveNext ends the rowset, so exactly one row matched "e1".
    EXPECT_EQ(rows->MoveNext(), DB_S_ENDOFROWSET);

    struct Step {
        std::string sql;
        std::vector<std::string> texts;
        long changed;
    };
    // Each step expects the count of rows it changed: the first UPDATE renames {A} to {A2} and the
    // last DELETE matches nothing, so it expects 0, and a trailing semicolon is accepted.
    const Step steps[] = {
        {"UPDATE tblItem SET ID=?, EntryID=?, StoreID=?, LastModified=Now(), Version=3.0 WHERE "
         "ID=?",
         {"{A2}", "E1", "S1", "{A}"},
         1},
        {"INSERT INTO tblStorageFiles (Recipients,Path,Status) VALUES (?,?,0)",
         {"ann;bob", "/p/1.kst"},
         1},
        {"UPDATE tblStorageFiles SET Status=1 WHERE Path=?", {"/p/1.kst"}, 1},
        {"INSERT INTO tblUnfinishedReceiveJob (Path,Tag) VALUES (?,?)", {"/in/2.kst", "t"}, 1},
        {"DELETE * FROM tblUnfinishedReceiveJob WHERE Path=?", {"/in/2.kst"}, 1},
        {"INSERT INTO tblUnfinishedResendJob (JobID, FolderID,Recipients) VALUES (?,?, ?)",
         {"J", "F", "R"},
         1},
        {"DELETE * FROM tblUnfinishedResendJob;", {}, 1},
        {"DELETE * FROM tblItem WHERE ID=?", {"{none}"}, 0},
    };
    for (const Step& step : steps) {
        // Run overwrites this in every case, with 0 when Execute is not reached.
        long rowsChanged = -7;
        EXPECT_EQ(Run(session.get(), step.sql, step.texts, &rowsChanged), S_OK) << step.sql;
        EXPECT_EQ(rowsChanged, step.changed) << step.sql;
    }
    EXPECT_EQ(Rows(session.get(), "SELECT Recipients, Path, Status FROM tblStorageFiles", {}),
              (std::vector<std::vector<std::string>>{{"ann;bob", "/p/1.kst", "1"}}));
    EXPECT_EQ(Rows(session.get(), "SELECT EntryID, StoreID, LastModified FROM tblItem WHERE ID=?",
                   {"{A2}"})
                  .size(),
              1u);
    // Empty because the receive job row was inserted and then deleted by Path.
    EXPECT_TRUE(Rows(session.get(), "SELECT Path, Tag FROM tblUnfinishedReceiveJob", {}).empty());

    // A missing table and a misspelt keyword fail with different codes, DB_E_NOTABLE and
    // DB_E_ERRORSINCOMMAND.
    EXPECT_EQ(Run(session.get(), "SELECT * FROM tblNothing", {}), DB_E_NOTABLE);
    EXPECT_EQ(Run(session.get(), "SELEC * FROM tblItem", {}), DB_E_ERRORSINCOMMAND);
    std::shared_ptr<DataSource> missing;
    std::string description;
    EXPECT_EQ(DataSource::Open("Provider=Microsoft.Jet.OLEDB.4.0;Data Source=\"/no/such.mdb\"",
                               &missing, &description),
              E_FAIL);
    // The failure text names the file it could not open.
    EXPECT_NE(description.find("/no/such.mdb"), std::string::npos);
}

TEST_F(OleDbTest, OverLongParametersAreRefusedWithoutAChange) {
    auto session = NewSession();
    std::unique_ptr<Command> insert;
    ASSERT_EQ(
        session->Prepare(
            "INSERT INTO tblItem (ID,EntryID,StoreID, LastModified) VALUES (?,?,?,Now())", &insert),
        S_OK);
    // 51 bytes against a limit of 50 is refused, and parameter 1 stays unbound.
    EXPECT_EQ(insert->SetString(1, std::string(51, 'x'), 50), E_INVALIDARG);
    insert->SetString(2, "E", 255);
    insert->SetString(3, "S", 1024);
    long changed = 0;
    // Execute refuses as well, because the refused value was never bound, and the table stays
    // empty, as the next line checks.
    EXPECT_EQ(insert->Execute(&changed), E_INVALIDARG);
    EXPECT_TRUE(Rows(session.get(), "SELECT ID FROM tblItem", {}).empty());
}

// Eight threads, each opening its own sessions, insert and read rows at once.
TEST_F(OleDbTest, SessionsOnEightThreadsLoseNothing) {
    constexpr int kThreads = 8, kRows = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `failures` is shared by reference across all threads, so it must be atomic.
        threads.emplace_back([this, t, &failures] {
            for (int i = 0; i < kRows; ++i) {
                std::unique_ptr<Session> session;
                std::unique_ptr<Command> insert, read;
                std::unique_ptr<Rowset> rows;
                // Unique per thread and iteration, for example "{3-17}", so every read finds only
                // its own row.
                std::string id = "{" + std::to_string(t) + "-" + std::to_string(i) + "}";
                long changed = 0;
                // The && chain stops at the first call that does not return S_OK, so each
                // iteration adds at most one failure, and a new session is opened each time.
                bool ok =
                    source_->OpenSession(&session) == S_OK &&
                    session->Prepare(
                        "INSERT INTO tblItem (ID,EntryID,StoreID, LastModified) VALUES "
                        "(?,?,?,Now())",
                        &insert) == S_OK &&
                    insert->SetString(1, id, 50) == S_OK &&
                    insert->SetString(2, "E", 255) == S_OK &&
                    insert->SetString(3, "S", 1024) == S_OK && insert->Execute(&changed) == S_OK &&
                    session->Prepare("SELECT EntryID FROM tblItem WHERE ID=?", &read) == S_OK &&
                    read->SetString(1, id, 50) == S_OK && read->Execute(&changed, &rows) == S_OK &&
                    rows->MoveNext() == S_OK;
                if (!ok) ++failures;
            }
        });
    }
    // Joined before `failures` is read and the rows are counted, so every insert has finished.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    auto session = NewSession();
    // 8 threads × 40 rows means 320 rows, one per iteration.
    EXPECT_EQ(Rows(session.get(), "SELECT COUNT(ID) FROM tblItem", {}),
              (std::vector<std::vector<std::string>>{{std::to_string(kThreads * kRows)}}));
}

}  // namespace
