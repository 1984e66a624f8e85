/*
 * Tests TableView as a MAPI table over in-memory rows, driven through QueryRows, SeekRow,
 * bookmarks, Restrict, SetColumns, SortTable, PutRow and RemoveRow, with results read back as
 * SRowSets. Rows builds keyed rows of known sizes. Sizes pulls the first column out of a returned
 * set and frees it, so each check compares plain vectors. The cursor carries over from one call to
 * the next within a test, so the order of calls in each test matters.
 */
#include "mapi/table_view.h"

#include <gtest/gtest.h>

namespace {

using namespace mapi;

// Gives keys 1..count and a PR_MESSAGE_SIZE of ten times the key, so a size read back names its
// row: 45 rows give sizes 10 to 450.
std::vector<TableView::Row> Rows(int count) {
    std::vector<TableView::Row> rows;
    for (int i = 1; i <= count; ++i) {
        rows.push_back(
            {static_cast<std::uint64_t>(i),
             {{PR_MESSAGE_SIZE, std::int32_t{i * 10}}, {PR_SUBJECT_W, std::u16string(u"item")}}});
    }
    return rows;
}

// The PR_MESSAGE_SIZE values of a row set (the first column), and frees it.
std::vector<LONG> Sizes(SRowSet* rows) {
    std::vector<LONG> sizes;
    for (ULONG i = 0; i < rows->cRows; ++i)
        sizes.push_back(rows->aRow[i].lpProps[0].Value.l);
    FreeProws(rows);
    return sizes;
}

class TableViewTest : public ::testing::Test {
  protected:
    // Every test starts from 45 rows with size before subject in the columns, which Sizes relies
    // on when it reads column 0.
    TableViewTest() : view_({PR_MESSAGE_SIZE, PR_SUBJECT_W}) { view_.SetRows(Rows(45)); }
    // Reads from the current position, expects S_OK, and returns the sizes; Sizes frees the row
    // set.
    std::vector<LONG> Query(LONG count, ULONG flags = 0) {
        SRowSet* rows = nullptr;
        EXPECT_EQ(view_.QueryRows(count, flags, &rows), S_OK);
        return Sizes(rows);
    }
    TableView view_;
};

TEST_F(TableViewTest, RowsComeInBatchesAndAnEmptySetEndsThem) {
    // Each query moves the cursor past what it returns: the second batch starts at row 21 (size
    // 210), and the third gets only rows 41 to 45.
    EXPECT_EQ(Query(20).size(), 20u);
    EXPECT_EQ(Query(20).front(), 210);
    EXPECT_EQ(Query(20), (std::vector<LONG>{410, 420, 430, 440, 450}));
    // At the end a query still succeeds but returns zero rows, which is how a reader knows to
    // stop.
    EXPECT_TRUE(Query(20).empty());
    // A negative count reads backwards yet returns the rows in table order, and leaves the cursor
    // on the first row returned, row 44, as the next two queries show.
    EXPECT_EQ(Query(-2), (std::vector<LONG>{440, 450}));  // backwards from the end
    // TBL_NOADVANCE reads without moving the cursor, so the plain query after it returns the same
    // row.
    EXPECT_EQ(Query(1, TBL_NOADVANCE), std::vector<LONG>{440});
    EXPECT_EQ(Query(1), std::vector<LONG>{440});
}

TEST_F(TableViewTest, SeekRowAndBookmarksRestoreThePosition) {
    LONG sought = 0;
    // Seeking 10 from the beginning lands on row 11 (size 110), where the bookmark is taken.
    ASSERT_EQ(view_.SeekRow(BOOKMARK_BEGINNING, 10, &sought), S_OK);
    EXPECT_EQ(sought, 10);
    BOOKMARK mark = 0;
    ASSERT_EQ(view_.CreateBookmark(&mark), S_OK);
    // A seek past the start is clamped and reports only the rows actually moved: 45 back from the
    // end.
    ASSERT_EQ(view_.SeekRow(BOOKMARK_END, -100, &sought), S_OK);
    EXPECT_EQ(sought, -45);
    ASSERT_EQ(view_.SeekRow(mark, 0, &sought), S_OK);
    EXPECT_EQ(Query(1), std::vector<LONG>{110});
    // After the query from the bookmark the cursor is on row 12, and 100 forward is clamped to the
    // 34 rows left (45 − 11).
    ASSERT_EQ(view_.SeekRow(BOOKMARK_CURRENT, 100, &sought), S_OK);
    EXPECT_EQ(sought, 34);
    view_.RemoveRow(11);  // the bookmark's row
    // With the bookmarked row gone, seeking to the bookmark warns with MAPI_W_POSITION_CHANGED and
    // lands on the following row, size 120.
    EXPECT_EQ(view_.SeekRow(mark, 0, &sought), MAPI_W_POSITION_CHANGED);
    EXPECT_EQ(Query(1), std::vector<LONG>{120});
    ASSERT_EQ(view_.FreeBookmark(mark), S_OK);
    // Once freed, the bookmark value is no longer accepted.
    EXPECT_EQ(view_.SeekRow(mark, 0, &sought), MAPI_E_INVALID_BOOKMARK);
}

TEST_F(TableViewTest, RestrictionsAndColumnsShapeTheRows) {
    SPropValue limit{};
    limit.ulPropTag = PR_MESSAGE_SIZE;
    limit.Value.l = 400;
    SRestriction over{};
    over.rt = RES_PROPERTY;
    over.res.resProperty = {RELOP_GT, PR_MESSAGE_SIZE, &limit};
    // Only sizes over 400 pass, leaving rows 41 to 45.
    ASSERT_EQ(view_.Restrict(&over), S_OK);
    limit.Value.l = 0;  // the table keeps its own copy
    EXPECT_EQ(view_.RowCount(), 5u);
    EXPECT_EQ(Query(10), (std::vector<LONG>{410, 420, 430, 440, 450}));
    // Rows put after Restrict are filtered as well: new key 46 (500) and key 1, now 999, both
    // pass, making seven.
    view_.PutRow({46, {{PR_MESSAGE_SIZE, std::int32_t{500}}}});
    view_.PutRow(
        {1, {{PR_MESSAGE_SIZE, std::int32_t{999}}, {PR_SUBJECT_W, std::u16string(u"changed")}}});
    EXPECT_EQ(view_.RowCount(), 7u);

    // Laid out as an SPropTagArray: the count, then the tags.
    ULONG columns[] = {2, PR_SUBJECT_W, PR_DISPLAY_NAME_W};
    ASSERT_EQ(view_.SetColumns(reinterpret_cast<SPropTagArray*>(columns)), S_OK);
    SPropTagArray* current = nullptr;
    ASSERT_EQ(view_.QueryColumns(&current), S_OK);
    EXPECT_EQ(current->cValues, 2u);
    EXPECT_EQ(current->aulPropTag[1], PR_DISPLAY_NAME_W);
    MAPIFreeBuffer(current);
    view_.SeekRow(BOOKMARK_BEGINNING, 0, nullptr);
    SRowSet* rows = nullptr;
    ASSERT_EQ(view_.QueryRows(1, 0, &rows), S_OK);
    ASSERT_EQ(rows->cRows, 1u);
    EXPECT_EQ(rows->aRow[0].lpProps[0].ulPropTag, PR_SUBJECT_W);
    // A column the row lacks still takes its place, with the tag's type changed to PT_ERROR and
    // MAPI_E_NOT_FOUND as its value.
    EXPECT_EQ(rows->aRow[0].lpProps[1].ulPropTag, CHANGE_PROP_TYPE(PR_DISPLAY_NAME_W, PT_ERROR));
    EXPECT_EQ(rows->aRow[0].lpProps[1].Value.err, MAPI_E_NOT_FOUND);
    FreeProws(rows);
    // All 46 rows return, the 45 plus key 46, because putting key 1 replaced that row instead of
    // adding one.
    ASSERT_EQ(view_.Restrict(nullptr), S_OK);
    EXPECT_EQ(view_.RowCount(), 46u);
}

// Strings asked for in the other width are converted (several in one row), and a row of more
// columns than a row usually has keeps each value in its column.
TEST(TableViewColumns, ConvertedStringsAndManyColumnsKeepTheirPlaces) {
    const ULONG subjectA = CHANGE_PROP_TYPE(PR_SUBJECT_W, PT_STRING8);
    TableView view({PR_MESSAGE_SIZE, PR_SUBJECT_W, PR_DISPLAY_NAME_W});
    view.SetRows({{1,
                   {{PR_MESSAGE_SIZE, std::int32_t{18432}},
                    {PR_SUBJECT_W, std::u16string(u"Quarterly planning, room 4.12")},
                    {PR_DISPLAY_NAME_W, std::u16string(u"Ann Walker")}}}});
    // Asks for the subject in 8-bit form, the size, and the display name's A form, then pads with
    // PT_LONG tags from id 0x6800 up to 20 columns, 17 of them absent.
    std::vector<ULONG> columns = {subjectA, PR_MESSAGE_SIZE, PR_DISPLAY_NAME_A};
    for (ULONG id = 0x6800; columns.size() < 20; ++id)
        columns.push_back(PROP_TAG(PT_LONG, id));  // absent from the row
    // The tag count goes first to match the SPropTagArray layout.
    std::vector<ULONG> array = {static_cast<ULONG>(columns.size())};
    array.insert(array.end(), columns.begin(), columns.end());
    ASSERT_EQ(view.SetColumns(reinterpret_cast<SPropTagArray*>(array.data())), S_OK);
    SRowSet* rows = nullptr;
    ASSERT_EQ(view.QueryRows(1, 0, &rows), S_OK);
    ASSERT_EQ(rows->cRows, 1u);
    const SRow& row = rows->aRow[0];
    ASSERT_EQ(row.cValues, 20u);
    EXPECT_EQ(row.lpProps[0].ulPropTag, subjectA);
    EXPECT_STREQ(row.lpProps[0].Value.lpszA, "Quarterly planning, room 4.12");
    EXPECT_EQ(row.lpProps[1].Value.l, 18432);
    EXPECT_EQ(row.lpProps[2].ulPropTag, PR_DISPLAY_NAME_A);
    EXPECT_STREQ(row.lpProps[2].Value.lpszA, "Ann Walker");
    for (ULONG c = 3; c < row.cValues; ++c) {
        EXPECT_EQ(row.lpProps[c].ulPropTag, CHANGE_PROP_TYPE(columns[c], PT_ERROR));
        EXPECT_EQ(row.lpProps[c].Value.err, MAPI_E_NOT_FOUND);
    }
    FreeProws(rows);
}

// Rows given with some properties are completed only when a query shows a column they lack
// (then with the other rows of that query) and, all of them, before a restriction applies.
TEST(TableViewCompletion, RowsAreCompletedOnlyWhenAColumnOrARestrictionNeedsIt) {
    std::vector<size_t> calls;
    // Records how many rows each call receives, then gives every row a size and an odd or even
    // subject from its key, and marks it complete.
    TableView view({PR_MESSAGE_SIZE}, [&calls](const std::vector<TableView::Row*>& rows) {
        calls.push_back(rows.size());
        for (TableView::Row* row : rows) {
            auto i = static_cast<std::int32_t>(row->key);
            row->props = {{PR_MESSAGE_SIZE, i * 10},
                          {PR_SUBJECT_W, std::u16string(i % 2 ? u"odd" : u"even")}};
            row->complete = true;
        }
        return S_OK;
    });
    std::vector<TableView::Row> rows;
    for (std::uint64_t key = 1; key <= 10; ++key)
        rows.push_back({key, {{PR_MESSAGE_SIZE, static_cast<std::int32_t>(key * 10)}}, false});
    view.SetRows(std::move(rows));
    SRowSet* set = nullptr;
    ASSERT_EQ(view.QueryRows(3, 0, &set), S_OK);
    EXPECT_EQ(Sizes(set), (std::vector<LONG>{10, 20, 30}));
    // The default columns hold only the size, which every row already has, so no completion runs.
    EXPECT_TRUE(calls.empty());

    ULONG columns[] = {2, PR_MESSAGE_SIZE, PR_SUBJECT_W};
    ASSERT_EQ(view.SetColumns(reinterpret_cast<SPropTagArray*>(columns)), S_OK);
    // With the subject added, the next query (rows 4 and 5) completes just those two rows in one
    // call, and row 5 is odd.
    ASSERT_EQ(view.QueryRows(2, 0, &set), S_OK);
    EXPECT_EQ(std::u16string(set->aRow[1].lpProps[1].Value.lpszW), u"odd");
    FreeProws(set);
    EXPECT_EQ(calls, std::vector<size_t>{2});

    SPropValue odd{};
    odd.ulPropTag = PR_SUBJECT_W;
    odd.Value.lpszW = const_cast<char16_t*>(u"odd");
    SRestriction only{};
    only.rt = RES_PROPERTY;
    only.res.resProperty = {RELOP_EQ, PR_SUBJECT_W, &odd};
    // Matching on the subject needs it on every row, so the eight rows still incomplete are
    // completed in one call; keys 1, 3, 5, 7 and 9 then pass.
    ASSERT_EQ(view.Restrict(&only), S_OK);
    EXPECT_EQ(calls, (std::vector<size_t>{2, 8}));
    EXPECT_EQ(view.RowCount(), 5u);
}

// Rows follow the sort order, ties keep their order, rows without the value come last, and
// a row that arrives later takes its place.
TEST(TableViewSort, RowsFollowTheSortOrderAndLaterRowsTakeTheirPlace) {
    TableView view({PR_MESSAGE_SIZE});
    std::vector<TableView::Row> rows;
    const std::pair<int, const char16_t*> given[] = {
        {1, u"b"}, {2, u"a"}, {3, nullptr}, {4, u"b"}, {5, u"c"}};
    for (auto [size, subject] : given) {
        TableView::Row row{static_cast<std::uint64_t>(size),
                           {{PR_MESSAGE_SIZE, std::int32_t{size}}}};
        if (subject) row.props.push_back({PR_SUBJECT_W, std::u16string(subject)});
        rows.push_back(std::move(row));
    }
    view.SetRows(std::move(rows));
    // Fills cSorts, cCategories and cExpanded, then one descending sort on the subject.
    SSortOrderSet bySubject{1, 0, 0, {{PR_SUBJECT_W, TABLE_SORT_DESCEND}}};
    ASSERT_EQ(view.SortTable(&bySubject), S_OK);
    SRowSet* set = nullptr;
    ASSERT_EQ(view.QueryRows(10, 0, &set), S_OK);
    // Descending gives c (5), b (1), b (4), a (2), then row 3 with no subject; rows 1 and 4 tie
    // and keep their given order.
    EXPECT_EQ(Sizes(set), (std::vector<LONG>{5, 1, 4, 2, 3}));

    // Descending puts "bb" above "b", so key 6 goes first, and key 5, changed to "a", moves after
    // row 2, which already had "a".
    view.PutRow({6, {{PR_MESSAGE_SIZE, std::int32_t{6}}, {PR_SUBJECT_W, std::u16string(u"bb")}}});
    view.PutRow({5, {{PR_MESSAGE_SIZE, std::int32_t{5}}, {PR_SUBJECT_W, std::u16string(u"a")}}});
    // The first query left the cursor at the end, so reading again needs a seek back to the start.
    ASSERT_EQ(view.SeekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
    ASSERT_EQ(view.QueryRows(10, 0, &set), S_OK);
    EXPECT_EQ(Sizes(set), (std::vector<LONG>{6, 1, 4, 2, 5, 3}));

    SSortOrderSet* order = nullptr;
    ASSERT_EQ(view.QuerySortOrder(&order), S_OK);
    ASSERT_EQ(order->cSorts, 1u);
    EXPECT_EQ(order->aSort[0].ulPropTag, PR_SUBJECT_W);
    MAPIFreeBuffer(order);
    // One category with one expanded level makes this a categorized sort, which the view rejects.
    SSortOrderSet categorized{1, 1, 1, {{PR_SUBJECT_W, TABLE_SORT_ASCEND}}};
    EXPECT_EQ(view.SortTable(&categorized), MAPI_E_TOO_COMPLEX);
}

}  // namespace
