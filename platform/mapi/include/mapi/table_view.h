// The rows of a table with a cursor, columns, a restriction and bookmarks: what every MAPI
// table (contents, hierarchy, recipients, attachments, stores) does with its rows, apart
// from where the rows come from and how changes reach it.
//
// Rows keep their order (the order they were given in); the restriction picks the visible
// ones. Not thread-safe: the table object that owns a view guards it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "mapi/mapiinterfaces.h"
#include "mapi/memory.h"
#include "mapi/property.h"

namespace mapi {

inline constexpr ULONG TBL_NOADVANCE = 0x1;

// Frees a row set from QueryRows: each row's properties, then the set.
void FreeProws(SRowSet* rows);
struct RowsDeleter {
    void operator()(SRowSet* rows) const { FreeProws(rows); }
};
// Owns a row set from QueryRows.
using RowsPtr = std::unique_ptr<SRowSet, RowsDeleter>;

class TableView {
  public:
    struct Row {
        std::uint64_t key = 0;  // the object's key, unique in the table
        std::vector<Property> props;
        bool complete = true;  // false: `props` holds only some of the object's properties
    };
    // Fills in rows that are not complete: their props become every property and complete
    // true. Called with the rows a query shows that lack one of the columns, and with all of
    // them before a restriction applies.
    using Completer = std::function<HRESULT(const std::vector<Row*>& rows)>;

    explicit TableView(std::vector<ULONG> columns, Completer completer = nullptr);

    // Replaces every row. The cursor and the bookmarks stay on their rows where those remain;
    // under a restriction the rows are completed first.
    HRESULT SetRows(std::vector<Row> rows);
    // Changes one row (added at the end when new) or removes it. The cursor stays on its row.
    void PutRow(Row row);
    void RemoveRow(std::uint64_t key);
    // Whether the row with `key` is visible under the restriction, and at which position.
    bool Position(std::uint64_t key, ULONG* position) const;

    HRESULT SetColumns(const SPropTagArray* columns);
    HRESULT QueryColumns(SPropTagArray** columns) const;
    const std::vector<ULONG>& columns() const { return columns_; }
    // A null restriction shows every row. The cursor goes back to the beginning.
    HRESULT Restrict(const SRestriction* restriction);

    // Orders the rows by the columns of `order` (ascending or descending; a row without the
    // value comes last), rows of equal values in their previous order; later rows take their
    // place in that order. The cursor goes back to the beginning. MAPI_E_TOO_COMPLEX for
    // categories and other kinds of order.
    HRESULT SortTable(const SSortOrderSet* order);
    HRESULT QuerySortOrder(SSortOrderSet** order) const;

    ULONG RowCount() const { return static_cast<ULONG>(visible_.size()); }
    HRESULT SeekRow(BOOKMARK origin, LONG rows, LONG* sought);
    HRESULT CreateBookmark(BOOKMARK* bookmark);
    HRESULT FreeBookmark(BOOKMARK bookmark);
    HRESULT QueryPosition(ULONG* row, ULONG* numerator, ULONG* denominator) const;
    // Up to |count| rows from the cursor (backwards for a negative count), in table order,
    // with the table's columns; a column a row lacks comes as PT_ERROR / MAPI_E_NOT_FOUND.
    // An empty set at the end.
    HRESULT QueryRows(LONG count, ULONG flags, SRowSet** rows);
    // One row in the table's columns, in MAPI memory (for notifications).
    HRESULT RowInColumns(std::uint64_t key, ULONG* count, SPropValue** props) const;

  private:
    void Refilter();
    bool Visible(const Row& row) const;
    bool HasColumns(const Row& row) const { return HasTags(row, columns_); }
    static bool HasTags(const Row& row, const std::vector<ULONG>& tags);
    bool Before(const Row& a, const Row& b) const;
    HRESULT CompleteForSort();
    HRESULT Complete(const std::vector<Row*>& rows);
    HRESULT CompleteAll();
    HRESULT BuildRow(const Row& row, SRow* out) const;

    struct Mark {
        std::uint64_t key;  // the row it stands on, or 0 at the end
        size_t position;
    };

    std::vector<ULONG> columns_;
    Completer completer_;
    std::vector<SSortOrder> sort_;  // empty: rows in the order given
    std::vector<Row> rows_;
    std::vector<size_t> visible_;  // indices into rows_, in order
    MapiPtr<SRestriction> restriction_;
    size_t cursor_ = 0;  // index into visible_
    std::map<BOOKMARK, Mark> bookmarks_;
    BOOKMARK nextBookmark_ = 3;  // 0-2 are BOOKMARK_BEGINNING/CURRENT/END
};

// A deep copy of a restriction in MAPI memory tied to `parent`.
HRESULT CopyRestriction(const SRestriction& source, void* parent, SRestriction* target,
                        int depth = 0);

}  // namespace mapi
