// The Jet dialect and DAO-style access: the merge database created and upgraded as the host
// does it, its statements with the expected rows and effects, and Jet's rules and errors.
#include <gtest/gtest.h>

#include <filesystem>

#include "db/dao.h"
#include "merge_statements.h"
#include "temp_root.h"
#include "win/time.h"

namespace {

using namespace db;
using com::S_OK;
using jet::FieldDef;
using jet::FieldType;
using testing_support::kMergeSteps;
using testing_support::MergeStep;

// Each test gets a new database file in root_, which comes from RootTest, with the four merge
// tables. error_ is shared by all the helpers.
class JetTest : public testing_support::RootTest {
  protected:
    void SetUp() override {
        path_ = (root_.path() / "GR.mdb").string();
        // Create is refused when the file already exists, as the last test checks, so each test
        // needs its own fresh root.
        ASSERT_EQ(dao::Database::Create(path_, ";LANGID=0x0409;CP=1252;COUNTRY=0", &db_, &error_),
                  S_OK);
        // Fatal assertions inside CreateMergeTables return only from that helper, not from SetUp.
        CreateMergeTables();
    }

    // The four tables as the host creates them: fields in order, Required, Size, defaults.
    void CreateMergeTables() {
        // Size 0 leaves the length to the default. AlterColumnWidens shows that default is shorter
        // than 64 characters.
        auto text = [](const char* name, int size, bool required) {
            return FieldDef{name, FieldType::kText, size, required, std::nullopt};
        };
        auto memo = [](const char* name) {
            // Required, yet filled by this default expression when a statement leaves the field
            // out. The first insert of AlterColumnWidens omits fStoreID and gStoreID and still
            // passes.
            return FieldDef{name, FieldType::kMemo, 0, true, std::string("\"\"")};
        };
        auto integer = [](const char* name, std::optional<std::string> value = std::nullopt) {
            return FieldDef{name, FieldType::kInteger, 0, false, value};
        };
        auto date = [](const char* name) {
            return FieldDef{name, FieldType::kDate, 0, false, std::nullopt};
        };
        // Field order matters: tests read Items by position, with 0 as fItemID, 4 as folderID and
        // 7 as GroupID.
        const std::pair<const char*, std::vector<FieldDef>> tables[] = {
            {"Groups",
             {text("GroupID", 255, true), memo("StoreID"), integer("color"),
              integer("Blank", "0")}},
            {"Items",
             {text("fItemID", 255, true), text("gItemID", 255, true), date("fItemModified"),
              date("gItemModified"), text("folderID", 0, false), memo("fStoreID"), memo("gStoreID"),
              text("GroupID", 0, false), text("ID", 255, false)}},
            {"Users",
             {text("username", 255, false), text("folderID", 255, true), memo("fStoreID"),
              memo("gStoreID"), text("GroupID", 255, true), integer("color"), integer("type")}},
            {"Temp",
             {text("ItemID", 255, false), text("folderID", 255, false), text("ID", 255, false)}},
        };
        for (const auto& [name, fields] : tables) {
            // Fields are appended to the new definition first, and the definition is appended to
            // the database after them.
            dao::TableDef table = db_->CreateTableDef(name);
            for (const FieldDef& field : fields)
                ASSERT_EQ(db_->AppendField(&table, field, &error_), S_OK) << field.name;
            ASSERT_EQ(db_->AppendTableDef(&table, &error_), S_OK) << error_.description;
        }
    }

    // The host's upgrade: ID added to Groups and Users, the definitions appended again.
    void Upgrade() {
        for (const char* name : {"Groups", "Users"}) {
            // ID is appended to the table as it is stored: Groups goes from 4 fields to 5. The
            // AppendField result is ignored, and a second run still leaves a single ID.
            dao::TableDef table;
            ASSERT_EQ(db_->GetTableDef(name, &table, &error_), S_OK);
            db_->AppendField(&table, FieldDef{"ID", FieldType::kText, 255, true, std::nullopt},
                             &error_);
            // Appending a table definition that is already in the database is refused with 3367,
            // on the first run and on every later one.
            EXPECT_EQ(db_->AppendTableDef(&table, &error_), dao::DaoError(3367));
        }
    }

    long Execute(const std::string& sql) {
        // Reset first, so a number left over from an earlier call is never returned. 0 means
        // success.
        error_ = jet::Error();
        db_->Execute(sql, &error_);
        return error_.number;
    }

    // Every row of a query as text (dates as their OLE value, null as "<null>").
    std::vector<std::vector<std::string>> Rows(const std::string& sql) {
        std::unique_ptr<dao::Recordset> records;
        // EXPECT rather than ASSERT, so a failed open gives no rows and the caller's comparison
        // reports it.
        EXPECT_EQ(db_->OpenRecordset(sql, &records, &error_), S_OK) << sql << error_.description;
        std::vector<std::vector<std::string>> rows;
        if (!records) return rows;
        for (; !records->eof(); records->MoveNext()) {
            std::vector<std::string> row;
            for (int i = 0; i < records->FieldCount(); ++i) {
                com::Variant value;
                records->Value(i, &value);
                if (value.type() == com::VT_NULL) {
                    row.push_back("<null>");
                    continue;
                }
                // A date converted this way becomes text with AM or PM, as the check of I1 in
                // AlterColumnWidens shows.
                value.ChangeType(com::VT_BSTR);
                // A null BSTR becomes an empty string.
                row.push_back(com::Utf16ToUtf8(value.get().bstrVal ? value.get().bstrVal : u""));
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }

    std::string path_;
    std::unique_ptr<dao::Database> db_;
    jet::Error error_;
};

TEST_F(JetTest, UpgradeAddsIdOnceAndLeavesTheSchemaAsItIs) {
    dao::TableDef groups;
    ASSERT_EQ(db_->GetTableDef("Groups", &groups, &error_), S_OK);
    // Four fields, as CreateMergeTables made it, before any upgrade.
    EXPECT_EQ(groups.fields().size(), 4u);
    Upgrade();
    Upgrade();  // a second run changes nothing
    ASSERT_EQ(db_->GetTableDef("Groups", &groups, &error_), S_OK);
    ASSERT_EQ(groups.fields().size(), 5u);
    EXPECT_EQ(groups.fields().back().name, "ID");
    dao::TableDef users;
    ASSERT_EQ(db_->GetTableDef("Users", &users, &error_), S_OK);
    EXPECT_EQ(users.fields().back().name, "ID");
    EXPECT_EQ(Execute("ALTER TABLE Temp ADD COLUMN Version NUMBER"), 0);
    // Adding the same column a second time is refused with 3191.
    EXPECT_EQ(Execute("ALTER TABLE Temp ADD COLUMN Version NUMBER"), 3191);
    dao::TableDef again = db_->CreateTableDef("Groups");
    db_->AppendField(&again, FieldDef{"x", FieldType::kText, 0, false, std::nullopt}, &error_);
    // A new definition that reuses an existing table's name is refused with 3010.
    EXPECT_EQ(db_->AppendTableDef(&again, &error_), dao::DaoError(3010));
}

// A merge database made with the default text size: ALTER COLUMN widens the identifier
// columns, keeps the rows (dates, empty later-added fields), the rules of every field
// (Required by declaration or trigger, dates from text, the new length) and the indexes; a
// change that rows cannot survive changes nothing.
TEST_F(JetTest, AlterColumnWidensATextFieldKeepingRowsAndRules) {
    const std::string id64(64, 'A'), id255(255, 'B'), id256(256, 'C');
    // Rows written before the upgrade and before any widening, so the test can check that both
    // changes keep them.
    ASSERT_EQ(Execute("INSERT INTO Items (fItemID,gItemID,fItemModified,folderID,GroupID) VALUES "
                      "('I1','C1','12/15/2026 10:30:00','F1','G1')"),
              0);
    ASSERT_EQ(Execute("INSERT INTO Users (username,folderID,GroupID) VALUES ('Ann','F1','G1')"), 0);
    Upgrade();  // Users.ID: required for new rows only
    // Made before the ALTERs so the last check can see that it survives them.
    ASSERT_EQ(Execute("CREATE INDEX ItemsByFolder ON Items (folderID)"), 0);
    // Sixty-four characters do not fit the default-length folderID, so it is refused with 3163.
    EXPECT_EQ(
        Execute("INSERT INTO Items (fItemID,gItemID,folderID) VALUES ('I2','C2','" + id64 + "')"),
        3163);

    for (const char* column : {"folderID", "GroupID"})
        EXPECT_EQ(Execute(std::string("ALTER TABLE Items ALTER COLUMN ") + column + " TEXT(255)"),
                  0)
            << error_.description;
    // Narrowing succeeds here because every username already fits in 100 characters.
    EXPECT_EQ(Execute("ALTER TABLE Users ALTER COLUMN username TEXT(100)"), 0)
        << error_.description;
    dao::TableDef items;
    ASSERT_EQ(db_->GetTableDef("Items", &items, &error_), S_OK);
    ASSERT_EQ(items.fields().size(), 9u);
    EXPECT_EQ(items.fields()[4].name, "folderID");
    EXPECT_EQ(items.fields()[4].size, 255);
    EXPECT_EQ(items.fields()[7].size, 255);
    // fItemID was declared at 255 and is left as it was.
    EXPECT_EQ(items.fields()[0].size, 255);

    const std::pair<std::string, long> writes[] = {
        {"INSERT INTO Items (fItemID,gItemID,folderID,GroupID) VALUES ('I2','C2','" + id64 + "','" +
             id255 + "')",
         0},
        {"INSERT INTO Items (fItemID,gItemID,folderID) VALUES ('I3','C3','" + id256 + "')", 3163},
        {"INSERT INTO Items (gItemID) VALUES ('C4')", 3314},  // fItemID required
        {"INSERT INTO Items (fItemID,gItemID,fItemModified) VALUES ('I5','C5','soon')", 3464},
        {"INSERT INTO Users (username,folderID,GroupID,ID) VALUES ('Bo','F2','G1',NULL)", 3314},
        {"INSERT INTO Users (username,folderID,GroupID,ID) VALUES ('Bo','F2','G1','{U}')", 0},
        {"ALTER TABLE Items ALTER COLUMN folderID TEXT(50)", 3163},  // a row is longer
        {"ALTER TABLE Items ALTER COLUMN nothing TEXT(255)", 3265},
    };
    for (const auto& [sql, number] : writes)
        EXPECT_EQ(Execute(sql), number) << sql << ": " << error_.description;
    // The date and folderID of the row written before the widening are intact.
    EXPECT_EQ(Rows("SELECT fItemID,fItemModified,folderID FROM Items WHERE fItemID = 'I1'"),
              (std::vector<std::vector<std::string>>{{"I1", "12/15/2026 10:30:00 AM", "F1"}}));
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM Items WHERE folderID = '" + id64 + "'"),
              (std::vector<std::vector<std::string>>{{"1"}}));
    // Ann, added before ID existed, keeps a null ID. Bo needed one, and both names fit the
    // narrowed username.
    EXPECT_EQ(Rows("SELECT username, ID FROM Users ORDER BY username"),
              (std::vector<std::vector<std::string>>{{"Ann", "<null>"}, {"Bo", "{U}"}}));
    ASSERT_EQ(db_->GetTableDef("Items", &items, &error_), S_OK);
    EXPECT_EQ(items.fields()[4].size, 255);  // the refused narrowing left it
    // The index list is read from sqlite_master through the same Rows path, which shows that
    // ItemsByFolder is still on Items.
    EXPECT_EQ(Rows("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'Items'"),
              (std::vector<std::vector<std::string>>{{"ItemsByFolder"}}));
}

// The statements of the merge engine, in the order a session issues them, with the rows
// they leave.
TEST_F(JetTest, TheMergeStatementsGiveTheirRows) {
    Upgrade();
    for (const MergeStep& step : kMergeSteps) {
        // A step whose text contains SELECT anywhere is treated as a query and its rows are
        // compared. Any other step must run with error 0.
        bool query = step.sql.find("SELECT") != std::string::npos;
        if (query)
            EXPECT_EQ(Rows(step.sql), step.rows) << step.sql;
        else
            EXPECT_EQ(Execute(step.sql), 0) << step.sql << ": " << error_.description;
    }
}

// The rest of the merge engine's vocabulary: lookups by either side, re-pointing copies,
// registering identities, and removing a member folder and a Plenara folder.
TEST_F(JetTest, TheRestOfTheMergeStatementsGiveTheirRows) {
    // Needed first, because the seed rows below set ID.
    Upgrade();
    using Table = std::vector<std::vector<std::string>>;
    // One group, one user and two items that share ID {X}, with dates given in two text forms.
    for (const char* sql :
         {"INSERT INTO Groups (GroupID,StoreID,color,ID) VALUES ('G1','S1',1,'')",
          "INSERT INTO Users (username,folderID,fStoreID,gStoreID,GroupID,color,type,ID) VALUES "
          "('Ann','F1','FS','S1','G1',4,1,'')",
          "INSERT INTO Items (fItemID,gItemID,fItemModified,gItemModified,folderID,GroupID,ID,"
          "fStoreID,gStoreID) VALUES ('I1','C1','1/2/2026 3:04:05 PM','1/2/2026 3:04:06 PM',"
          "'F1','G1','{X}','FS','S1')",
          "INSERT INTO Items (fItemID,gItemID,fItemModified,gItemModified,folderID,GroupID,ID,"
          "fStoreID,gStoreID) VALUES ('I2','C2','1/2/2026','1/2/2026','F1','G1','{X}','FS','S1')"})
        ASSERT_EQ(Execute(sql), 0) << sql << ": " << error_.description;
    const std::pair<std::string, Table> queries[] = {
        {"SELECT COUNT(username) FROM Users WHERE folderID ='F1' AND GroupID ='G1'", {{"1"}}},
        {"SELECT COUNT(fItemID) FROM Items WHERE fItemID = 'I1' AND gItemID = 'C1'", {{"1"}}},
        {"SELECT username,gStoreID,fStoreID,color,type FROM Users WHERE folderID = 'F1' AND "
         "GroupID = 'G1'",
         {{"Ann", "S1", "FS", "4", "1"}}},
        {"SELECT username,gStoreID,GroupID,color,type FROM Users WHERE folderID ='F1' AND "
         "fStoreID ='FS'",
         {{"Ann", "S1", "G1", "4", "1"}}},
        {"SELECT username,folderID,fStoreID,color,type FROM Users WHERE GroupID ='G1' AND "
         "gStoreID = 'S1'",
         {{"Ann", "F1", "FS", "4", "1"}}},
        {"SELECT username FROM Users WHERE folderID = 'F1' AND fStoreID = 'FS'", {{"Ann"}}},
        {"SELECT fItemID,gItemID,folderID,GroupID,ID,fStoreID,gStoreID FROM Items WHERE fItemID "
         "= '' OR gItemID = 'C2'",
         {{"I2", "C2", "F1", "G1", "{X}", "FS", "S1"}}},
        {"SELECT COUNT(gItemID) FROM Items WHERE GroupID = 'G1' AND ID = '{X}'", {{"2"}}},
        {"SELECT gItemID FROM Items WHERE GroupID = 'G1' AND ID = '{X}'", {{"C1"}, {"C2"}}},
        {"SELECT gItemID,gStoreID FROM Items WHERE fItemID ='I1' AND gStoreID = 'S1'",
         {{"C1", "S1"}}},
        {"SELECT gItemID FROM Items WHERE folderID = 'F1' AND GroupID ='G1'", {{"C1"}, {"C2"}}},
        {"SELECT folderID,fStoreID, ID FROM Users", {{"F1", "FS", ""}}},
        {"SELECT GroupID,StoreID, ID FROM Groups", {{"G1", "S1", ""}}},
        {"SELECT GroupID,StoreID FROM Groups", {{"G1", "S1"}}},
        {"SELECT folderID, fStoreID FROM Users WHERE GroupID = 'G1' AND gStoreID = 'S1'",
         {{"F1", "FS"}}},
    };
    for (const auto& [sql, rows] : queries)
        EXPECT_EQ(Rows(sql), rows) << sql;
    // Each change is paired by index with the check in checks that follows it, so both arrays must
    // keep the same length and order.
    const std::pair<std::string, Table> changes[] = {
        {"UPDATE Users SET ID = '{U}' WHERE folderID = 'F1'",
         Table{{"{U}"}}},  // checked with the next query of its table
        {"UPDATE Groups SET ID = '{G}' WHERE GroupID = 'G1'", Table{{"{G}"}}},
        {"UPDATE Groups SET color = 3 WHERE GroupID = 'G1' AND StoreID = 'S1'", Table{{"3"}}},
        {"UPDATE Items SET fItemModified = '1/3/2026 8:00:00 AM' WHERE fItemID = 'I1' AND "
         "gItemID = 'C1'",
         Table{{"I1"}}},
        {"UPDATE Items SET fItemID = 'I9' WHERE fItemID = 'I1'", Table{{"I9"}, {"I2"}}},
        {"UPDATE Items SET gItemID = 'C9' WHERE gItemID = 'C2' AND GroupID = 'G1'",
         Table{{"C1"}, {"C9"}}},
    };
    const char* checks[] = {
        "SELECT ID FROM Users",
        "SELECT ID FROM Groups",
        "SELECT color FROM Groups",
        "SELECT fItemID FROM Items WHERE fItemModified > gItemModified",
        "SELECT fItemID FROM Items",
        "SELECT gItemID FROM Items",
    };
    // Every check runs right after its change, on the state left by all the changes before it.
    for (size_t i = 0; i < std::size(changes); ++i) {
        ASSERT_EQ(Execute(changes[i].first), 0) << changes[i].first;
        EXPECT_EQ(Rows(checks[i]), changes[i].second) << changes[i].first;
    }
    // Removing the member folder, then the Plenara folder.
    for (const char* sql : {"DELETE FROM Users WHERE folderID = 'F1' AND fStoreID = 'FS'",
                            "DELETE FROM Items WHERE folderID = 'F1' AND fStoreID = 'FS'",
                            "DELETE FROM Temp WHERE folderID = 'F1'",
                            "DELETE FROM Groups WHERE GroupID = 'G1' AND StoreID = 'S1'",
                            "DELETE FROM Users WHERE GroupID = 'G1' AND gStoreID = 'S1'",
                            "DELETE FROM Items WHERE GroupID = 'G1' AND gStoreID = 'S1'",
                            "DELETE FROM Temp WHERE folderID = 'G1'"})
        ASSERT_EQ(Execute(sql), 0) << sql;
    // Every table ends empty, so each row was reached by the deletions above.
    for (const char* table : {"Groups", "Users", "Items", "Temp"})
        EXPECT_EQ(Rows(std::string("SELECT COUNT(*) FROM ") + table), (Table{{"0"}})) << table;
}

// Dates written as text read back as the same date-time; Now() is the local time.
TEST_F(JetTest, DatesGivenAsTextReadBackAsDates) {
    ASSERT_EQ(Execute("INSERT INTO Items (fItemID,gItemID,fItemModified,fStoreID,gStoreID) "
                      "VALUES ('I1','C1','12/15/2026 10:30:07 PM','','')"),
              0);
    // A second text form, year first, is accepted for a date too.
    ASSERT_EQ(Execute("UPDATE Items SET gItemModified = '2026-12-16 08:00:00' WHERE fItemID = "
                      "'I1'"),
              0);
    std::unique_ptr<dao::Recordset> records;
    ASSERT_EQ(
        db_->OpenRecordset("SELECT fItemModified, gItemModified FROM Items", &records, &error_),
        S_OK);
    com::Variant first, second;
    ASSERT_EQ(records->Value(0, &first), S_OK);
    // A field can be read by name as well as by position.
    ASSERT_EQ(records->Value("gItemModified", &second), S_OK);
    ASSERT_EQ(first.type(), com::VT_DATE);
    win::SYSTEMTIME st{};
    ASSERT_TRUE(win::VariantTimeToSystemTime(first.get().date, &st));
    // The PM time comes back as hour 22, with its seconds kept.
    EXPECT_EQ(std::vector<int>({st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond}),
              std::vector<int>({2026, 12, 15, 22, 30, 7}));
    ASSERT_TRUE(win::VariantTimeToSystemTime(second.get().date, &st));
    EXPECT_EQ(st.wDay, 16);
    // An UPDATE with text that is no date is refused with the same 3464 as an INSERT.
    EXPECT_EQ(Execute("UPDATE Items SET gItemModified = 'soon' WHERE fItemID = 'I1'"), 3464);
    // Jet's date literals, month first, with and without a time.
    ASSERT_EQ(Execute("INSERT INTO Items (fItemID,gItemID,fItemModified,fStoreID,gStoreID) "
                      "VALUES ('I2','C2',#12/01/2026#,'','')"),
              0);
    // I2 sits at midnight on the lower bound. I1 lies seven seconds past the 10:30 PM upper bound,
    // so only I2 is found.
    EXPECT_EQ(Rows("SELECT fItemID FROM Items WHERE fItemModified >= #12/01/2026# AND "
                   "fItemModified < #12/15/2026 10:30 PM# ORDER BY fItemID"),
              (std::vector<std::vector<std::string>>{{"I2"}}));
    // Inside quotes, the # form is plain text, so it matches no fItemID.
    EXPECT_EQ(Rows("SELECT fItemID FROM Items WHERE fItemID = '#12/01/2026#'"),
              (std::vector<std::vector<std::string>>{}));

    ASSERT_EQ(Execute("ALTER TABLE Temp ADD COLUMN Stamp DATETIME"), 0);
    double before = jet::Now();
    ASSERT_EQ(Execute("INSERT INTO Temp (ItemID, Stamp) VALUES ('x', Now())"), 0);
    records.reset();
    ASSERT_EQ(db_->OpenRecordset("SELECT Stamp FROM Temp", &records, &error_), S_OK);
    com::Variant stamp;
    ASSERT_EQ(records->Value(0, &stamp), S_OK);
    // Dates count in days, so 2.0 / 86400 allows two seconds between jet::Now() and the stored
    // Now().
    EXPECT_NEAR(stamp.get().date, before, 2.0 / 86400);
}

// A parameter query takes the values of each run in order (a text with an apostrophe, a
// date given as text, null), and its statement, kept between runs, holds nothing of an
// earlier one; Jet's rules and errors hold as for a plain statement.
TEST_F(JetTest, AParameterQueryTakesTheValuesOfEachRun) {
    using com::Variant;
    const std::string insert =
        "INSERT INTO Items (fItemID,gItemID,fItemModified,gItemModified,fStoreID,gStoreID) "
        "VALUES (?,?,?,?,?,?)";
    // The values are bound to the placeholders in order.
    auto run = [&](const std::string& sql, std::vector<Variant> values) {
        error_ = jet::Error();
        db_->Execute(sql, values, &error_);
        return error_.number;
    };
    auto select = [&](const std::string& sql, std::vector<Variant> values) {
        std::unique_ptr<dao::Recordset> records;
        std::vector<std::string> found;
        EXPECT_EQ(db_->OpenRecordset(sql, values, &records, &error_), S_OK) << error_.description;
        // Guards against a null recordset when the open failed, leaving found empty.
        for (; records && !records->eof(); records->MoveNext()) {
            Variant value;
            records->Value(0, &value);
            found.push_back(value.type() == com::VT_NULL ? "<null>"
                                                         : com::Utf16ToUtf8(value.get().bstrVal));
        }
        return found;
    };
    // The apostrophe is passed as a value and needs no doubling. The date is given once as text
    // and once as a Date value.
    ASSERT_EQ(run(insert, {Variant("I'1"), Variant("C1"), Variant("2026-12-15 10:30:00"),
                           Variant::Date(46371.5), Variant(""), Variant("")}),
              0)
        << error_.description;
    ASSERT_EQ(run(insert, {Variant("I2"), Variant("C2"), Variant::Null(), Variant::Null(),
                           Variant(""), Variant("")}),
              0)
        << error_.description;
    const std::string byItem = "SELECT gItemID FROM Items WHERE fItemID = ?";
    EXPECT_EQ(select(byItem, {Variant("i'1")}), std::vector<std::string>{"C1"});  // no case
    EXPECT_EQ(select(byItem, {Variant("I2")}), std::vector<std::string>{"C2"});
    EXPECT_EQ(select(byItem, {Variant("I3")}), std::vector<std::string>{});
    // 0.4375 × 24 hours is 10.5 hours, i.e. 10:30, the time given as text in the first run, and
    // 0.5 is noon. So the text was stored as that same date value.
    EXPECT_EQ(select("SELECT fItemID FROM Items WHERE fItemModified = ? AND gItemModified = ?",
                     {Variant::Date(46371.4375), Variant::Date(46371.5)}),
              std::vector<std::string>{"I'1"});
    EXPECT_EQ(select("SELECT fItemID FROM Items WHERE fItemModified IS NULL", {}),
              std::vector<std::string>{"I2"});

    const struct {
        std::string sql;
        std::vector<Variant> values;
        long number;
    } refused[] = {
        {insert, {Variant("I4"), Variant("C4")}, 3061},
        {byItem, {Variant::Missing()}, 3464},
        {insert,
         {Variant(std::string(256, 'i').c_str()), Variant("C5"), Variant::Null(), Variant::Null(),
          Variant(""), Variant("")},
         3163},
        {insert,
         {Variant::Null(), Variant("C6"), Variant::Null(), Variant::Null(), Variant(""),
          Variant("")},
         3314},
        {"SELECT * FROM Items WHERE fItemID = ?; DROP TABLE Items", {Variant("I2")}, 3142},
        {" ; ", {}, 3129},
    };
    for (const auto& c : refused)
        EXPECT_EQ(run(c.sql, c.values), c.number) << c.sql << ": " << error_.description;
    // Still two rows, so none of the refused runs inserted a row or dropped the table.
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM Items"), (std::vector<std::vector<std::string>>{{"2"}}));
}

// Jet's rules and errors, a table of cases.
TEST_F(JetTest, JetRulesAndErrors) {
    Upgrade();
    const std::pair<std::string, long> cases[] = {
        {"INSERT INTO Groups (GroupID,StoreID,color,ID) VALUES ('G','S',40000,'{A}')", 3349},
        {"INSERT INTO Groups (GroupID,StoreID,color,ID) VALUES ('" + std::string(256, 'g') +
             "','S',1,'{A}')",
         3163},
        {"INSERT INTO Groups (StoreID,color,ID) VALUES ('S',1,'{A}')", 3314},
        {"INSERT INTO Groups (GroupID,StoreID,color) VALUES ('G','S',1)", 3314},  // ID required
        {"SELECT * FROM Nowhere", 3078},
        {"SELECT Missing FROM Groups", 3061},
        {"SELEC GroupID FROM Groups", 3075},
        {"INSERT INTO Groups (GroupID,StoreID,color,ID) VALUES ('It''s','S',1,'{A}')", 0},
        {"", 3129},
        {" ; ", 3129},
        {"SELECT * FROM Groups; DROP TABLE Groups", 3142},
        {"DELETE FROM Groups WHERE GroupID = 'x'; DROP TABLE Groups;", 3142},
        {"SELECT * FROM Groups WHERE GroupID = ';'", 0},
        {"SELECT * FROM Items WHERE fItemModified > #13/45/2026#", 3075},
    };
    for (const auto& [sql, number] : cases)
        EXPECT_EQ(Execute(sql), number) << sql << ": " << error_.description;
    // The match ignores case, and the row is still there after both attempts to drop the table.
    EXPECT_EQ(Rows("SELECT GroupID FROM Groups WHERE GroupID = 'IT''S'"),  // nothing was dropped
              (std::vector<std::vector<std::string>>{{"It's"}}));
    std::unique_ptr<dao::Recordset> empty;
    ASSERT_EQ(
        db_->OpenRecordset("SELECT GroupID FROM Groups WHERE GroupID = 'none'", &empty, &error_),
        S_OK);
    // A query that matches nothing is at its end at once, and reading a field there is refused
    // with 3021.
    EXPECT_TRUE(empty->eof());
    EXPECT_EQ(empty->RecordCount(), 0);
    com::Variant value;
    EXPECT_EQ(empty->Value(0, &value), dao::DaoError(3021));

    std::unique_ptr<dao::Database> other;
    // Opening a file that does not exist is refused with 3024.
    EXPECT_EQ(dao::Database::Open((root_.path() / "none.mdb").string(), &other, &error_),
              dao::DaoError(3024));
    // Creating over path_, which SetUp already made, is refused with 3204.
    EXPECT_EQ(dao::Database::Create(path_, "", &other, &error_), dao::DaoError(3204));
}

}  // namespace
