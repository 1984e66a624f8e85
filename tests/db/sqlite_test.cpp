#include "db/sqlite.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "temp_root.h"

namespace {

using db::Connection;
using db::Statement;
using db::Transaction;

class SqliteTest : public testing_support::RootTest {
  protected:
    std::string PathOf(const char* name) const { return (root_.path() / name).string(); }
};

TEST_F(SqliteTest, TransactionsCommitOrRollBackAndValuesKeepTheirTypes) {
    Connection db;
    ASSERT_EQ(db.Open(PathOf("a.db"), Connection::Mode::kCreate), SQLITE_OK);
    ASSERT_EQ(db.Execute("CREATE TABLE t(i INTEGER, r REAL, s TEXT, b BLOB)"), SQLITE_OK);
    {
        Transaction tx(db);
        ASSERT_EQ(tx.status(), SQLITE_OK);
        Statement insert;
        ASSERT_EQ(db.Prepare("INSERT INTO t VALUES(?, ?, ?, ?)", &insert), SQLITE_OK);
        insert.Bind(1, std::int64_t{1} << 40);
        insert.Bind(2, 0.5);
        insert.Bind(3, "Grüße");
        const std::uint8_t blob[] = {0, 1, 2};
        insert.BindBlob(4, blob, sizeof blob);
        ASSERT_EQ(insert.Step(), SQLITE_DONE);
        ASSERT_EQ(tx.Commit(), SQLITE_OK);
    }
    {
        Transaction tx(db);  // rolled back when it goes
        db.Execute("DELETE FROM t");
    }
    Statement select;
    ASSERT_EQ(db.Prepare("SELECT i, r, s, b FROM t", &select), SQLITE_OK);
    ASSERT_EQ(select.Step(), SQLITE_ROW);
    EXPECT_EQ(select.Int(0), std::int64_t{1} << 40);
    EXPECT_EQ(select.Double(1), 0.5);
    EXPECT_EQ(select.Text(2), "Grüße");
    EXPECT_EQ(select.Blob(3), (std::vector<std::uint8_t>{0, 1, 2}));
    EXPECT_EQ(select.Step(), SQLITE_DONE);
}

// Every connection that writes logs ahead and syncs the log at each commit, so a commit
// that was acknowledged survives a power loss (and comes before anything done after it).
TEST_F(SqliteTest, WritersLogAheadAndSyncEveryCommit) {
    Connection created, writer;
    ASSERT_EQ(created.Open(PathOf("s.db"), Connection::Mode::kCreate), SQLITE_OK);
    ASSERT_EQ(writer.Open(PathOf("s.db"), Connection::Mode::kReadWrite), SQLITE_OK);
    for (Connection* db : {&created, &writer}) {
        Statement mode, sync;
        ASSERT_EQ(db->Prepare("PRAGMA journal_mode", &mode), SQLITE_OK);
        ASSERT_EQ(mode.Step(), SQLITE_ROW);
        EXPECT_EQ(mode.Text(0), "wal");
        ASSERT_EQ(db->Prepare("PRAGMA synchronous", &sync), SQLITE_OK);
        ASSERT_EQ(sync.Step(), SQLITE_ROW);
        EXPECT_EQ(sync.Int(0), 2);  // FULL
    }
}

// A kept statement serves one use at a time (a second use meanwhile gets its own), and a use
// that ends leaves it reset: the next use reads afresh, and no read stays open (a writer on
// another connection can restart the log).
TEST_F(SqliteTest, KeptStatementsAreSharedOneUseAtATimeAndLeftReset) {
    Connection db, writer;
    ASSERT_EQ(db.Open(PathOf("k.db"), Connection::Mode::kCreate), SQLITE_OK);
    ASSERT_EQ(db.Execute("CREATE TABLE t(i INTEGER); INSERT INTO t VALUES(1), (2)"), SQLITE_OK);
    ASSERT_EQ(writer.Open(PathOf("k.db"), Connection::Mode::kReadWrite), SQLITE_OK);
    const char* sql = "SELECT i FROM t ORDER BY i";
    Statement* first = nullptr;
    {
        db::CachedStatement outer, inner;
        ASSERT_EQ(db.PrepareCached(sql, &outer), SQLITE_OK);
        ASSERT_EQ(outer->Step(), SQLITE_ROW);
        ASSERT_EQ(db.PrepareCached(sql, &inner), SQLITE_OK);
        EXPECT_NE(&*inner, &*outer);
        ASSERT_EQ(inner->Step(), SQLITE_ROW);
        EXPECT_EQ(inner->Int(0), 1);
        ASSERT_EQ(outer->Step(), SQLITE_ROW);
        EXPECT_EQ(outer->Int(0), 2);
        first = &*outer;
    }
    ASSERT_EQ(writer.Execute("DELETE FROM t WHERE i = 1"), SQLITE_OK);
    int log = 0, done = 0;
    EXPECT_EQ(
        sqlite3_wal_checkpoint_v2(writer.handle(), nullptr, SQLITE_CHECKPOINT_RESTART, &log, &done),
        SQLITE_OK);
    db::CachedStatement again;
    ASSERT_EQ(db.PrepareCached(sql, &again), SQLITE_OK);
    EXPECT_EQ(&*again, first);
    ASSERT_EQ(again->Step(), SQLITE_ROW);
    EXPECT_EQ(again->Int(0), 2);
}

TEST_F(SqliteTest, ReadersGoOnWhileAWriterHoldsTheFile) {
    Connection writer, reader;
    ASSERT_EQ(writer.Open(PathOf("b.db"), Connection::Mode::kCreate), SQLITE_OK);
    writer.Execute("CREATE TABLE t(x); INSERT INTO t VALUES(1)");
    ASSERT_EQ(reader.Open(PathOf("b.db"), Connection::Mode::kReadWrite, 50), SQLITE_OK);
    Transaction tx(writer);
    writer.Execute("INSERT INTO t VALUES(2)");
    Statement count;
    ASSERT_EQ(reader.Prepare("SELECT count(*) FROM t", &count), SQLITE_OK);
    ASSERT_EQ(count.Step(), SQLITE_ROW);
    EXPECT_EQ(count.Int(0), 1);  // the committed state
    EXPECT_EQ(reader.Execute("INSERT INTO t VALUES(3)"), SQLITE_BUSY);
}

TEST_F(SqliteTest, MissingOrForeignFilesAreRefusedAndLeftAlone) {
    Connection db;
    EXPECT_EQ(db.Open(PathOf("missing.db"), Connection::Mode::kReadWrite), SQLITE_CANTOPEN);
    std::string foreign = PathOf("foreign.db");
    std::ofstream(foreign)
        << "this is not a database, but it is long enough to look like a header of one";
    EXPECT_EQ(db.Open(foreign, Connection::Mode::kReadWrite), SQLITE_NOTADB);
    EXPECT_FALSE(db.is_open());
    std::ifstream in(foreign);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.rfind("this is not a database", 0), 0u);
}

// Commits made while a lookup statement still stands on its row, with a second connection
// reading after every commit (as the change watcher does): the log must still be checkpointed
// and started over instead of growing with every commit.
TEST_F(SqliteTest, TheLogStaysBoundedUnderSteadyCommitsAndReaders) {
    Connection db, reader;
    ASSERT_EQ(db.Open(PathOf("w.db"), Connection::Mode::kCreate), SQLITE_OK);
    ASSERT_EQ(db.Execute("CREATE TABLE t(id INTEGER PRIMARY KEY, b BLOB)"), SQLITE_OK);
    ASSERT_EQ(db.Execute("INSERT INTO t(b) VALUES(x'00')"), SQLITE_OK);
    ASSERT_EQ(reader.Open(PathOf("w.db"), Connection::Mode::kReadWrite), SQLITE_OK);
    const std::vector<std::uint8_t> blob(3000, 7);
    for (int i = 0; i < 4000; ++i) {
        Transaction tx(db);
        Statement lookup, insert;
        ASSERT_EQ(db.Prepare("SELECT 1 FROM t WHERE id = 1", &lookup), SQLITE_OK);
        ASSERT_EQ(lookup.Step(), SQLITE_ROW);  // left on its row
        db.Prepare("INSERT INTO t(b) VALUES(?)", &insert);
        insert.BindBlob(1, blob.data(), blob.size());
        ASSERT_EQ(insert.Step(), SQLITE_DONE);
        ASSERT_EQ(tx.Commit(), SQLITE_OK);
        Statement read;
        reader.Prepare("SELECT max(id) FROM t", &read);
        ASSERT_EQ(read.Step(), SQLITE_ROW);
    }
    // 4000 commits of a page each: unbounded, the log would pass 16 MB.
    EXPECT_LT(std::filesystem::file_size(PathOf("w.db") + "-wal"), 8u << 20);
}

}  // namespace
