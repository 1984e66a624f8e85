/*
 * Keeps an in-memory table for MAPI callers. rows_ holds every row in sort order, visible_ holds
 * the indexes of the rows that pass the restriction, and cursor_ is a position within visible_.
 * Rows may be incomplete, and completer_ fills in those a sort, restriction or query needs. Each
 * change to the rows, sort or restriction re-sorts as needed, rebuilds visible_ and puts the
 * cursor back on the row it was on. QueryRows turns visible rows into MAPI row sets through
 * BuildRow, and CopyRestriction deep-copies a restriction into one MAPI allocation chain.
 */
#include "mapi/table_view.h"

#include <algorithm>
#include <cstring>

#include "mapi/restriction.h"

namespace mapi {

namespace {

// The value goes through Property to get a deep copy. Its parts are allocated with
// MAPIAllocateMore on parent, so freeing parent frees them too.
HRESULT CopyValue(const SPropValue& source, void* parent, SPropValue** target) {
    Property value;
    HRESULT hr = Property::FromSPropValue(source, &value);
    if (FAILED(hr)) return hr;
    void* block = nullptr;
    hr = MAPIAllocateMore(sizeof(SPropValue), parent, &block);
    if (FAILED(hr)) return hr;
    *target = new (block) SPropValue();
    return value.ToSPropValue(parent, *target);
}

HRESULT CopyList(const SRestriction* source, ULONG count, void* parent, SRestriction** target,
                 int depth) {
    *target = nullptr;
    // An empty list gives a null pointer with no allocation.
    if (count == 0) return S_OK;
    if (source == nullptr) return MAPI_E_INVALID_PARAMETER;
    void* block = nullptr;
    // All count entries share one block tied to parent, and each entry's own parts are tied to
    // parent as well.
    HRESULT hr = MAPIAllocateMore(static_cast<ULONG>(count * sizeof(SRestriction)), parent, &block);
    if (FAILED(hr)) return hr;
    *target = static_cast<SRestriction*>(block);
    for (ULONG i = 0; i < count && SUCCEEDED(hr); ++i)
        hr = CopyRestriction(source[i], parent, &(*target)[i], depth + 1);
    return hr;
}

}  // namespace

HRESULT CopyRestriction(const SRestriction& source, void* parent, SRestriction* target, int depth) {
    // Each nesting level adds one to depth, so a chain of more than 64 nested AND/OR/NOT
    // restrictions is refused.
    if (depth > 64) return MAPI_E_TOO_COMPLEX;
    *target = source;
    switch (source.rt) {
        case RES_AND:
            return CopyList(source.res.resAnd.lpRes, source.res.resAnd.cRes, parent,
                            &target->res.resAnd.lpRes, depth);
        case RES_OR:
            return CopyList(source.res.resOr.lpRes, source.res.resOr.cRes, parent,
                            &target->res.resOr.lpRes, depth);
        case RES_NOT:
            // NOT holds exactly one sub-restriction, so it is copied as a list of one.
            return CopyList(source.res.resNot.lpRes, 1, parent, &target->res.resNot.lpRes, depth);
        case RES_PROPERTY:
            if (source.res.resProperty.lpProp == nullptr) return MAPI_E_INVALID_PARAMETER;
            return CopyValue(*source.res.resProperty.lpProp, parent,
                             &target->res.resProperty.lpProp);
        case RES_CONTENT:
            if (source.res.resContent.lpProp == nullptr) return MAPI_E_INVALID_PARAMETER;
            return CopyValue(*source.res.resContent.lpProp, parent, &target->res.resContent.lpProp);
        case RES_COMPAREPROPS:
        case RES_BITMASK:
        case RES_SIZE:
        case RES_EXIST:
            // These kinds hold only tags and scalars, so the shallow copy is already complete.
            return S_OK;
        default:
            // Any other kind, such as sub-object or comment restrictions, is refused rather than
            // copied shallowly.
            return MAPI_E_TOO_COMPLEX;
    }
}

// Each row's values are a separate allocation, freed before the set that holds the rows.
void FreeProws(SRowSet* rows) {
    if (rows == nullptr) return;
    for (ULONG i = 0; i < rows->cRows; ++i)
        MAPIFreeBuffer(rows->aRow[i].lpProps);
    MAPIFreeBuffer(rows);
}

TableView::TableView(std::vector<ULONG> columns, Completer completer)
    : columns_(std::move(columns)), completer_(std::move(completer)) {}

// True only when the row has every tag, and true for an empty tag list.
bool TableView::HasTags(const Row& row, const std::vector<ULONG>& tags) {
    return std::all_of(tags.begin(), tags.end(),
                       [&row](ULONG tag) { return FindProperty(row.props, tag) != nullptr; });
}

// Whether `a` sorts before `b`.
bool TableView::Before(const Row& a, const Row& b) const {
    for (const SSortOrder& key : sort_) {
        const Property* x = FindProperty(a.props, key.ulPropTag);
        const Property* y = FindProperty(b.props, key.ulPropTag);
        // A missing value is not compared: rows lacking it sort after rows having it, whichever
        // the direction, and two rows both lacking it fall to the next key.
        if (x == nullptr || y == nullptr) {
            if ((x == nullptr) == (y == nullptr)) continue;
            return y == nullptr;  // a row with the value before one without
        }
        // Values CompareValues cannot order count as equal, so the next key decides.
        int order = CompareValues(*x, *y).value_or(0);
        if (order != 0) return key.ulOrder == TABLE_SORT_DESCEND ? order > 0 : order < 0;
    }
    // Rows equal on every key give false, so stable sorts keep their earlier order.
    return false;
}

// Completes the rows that lack a sort column.
HRESULT TableView::CompleteForSort() {
    // Only rows not yet complete that lack a sort column reach the completer.
    std::vector<ULONG> tags;
    for (const SSortOrder& key : sort_)
        tags.push_back(key.ulPropTag);
    std::vector<Row*> lacking;
    for (Row& row : rows_)
        if (!row.complete && !HasTags(row, tags)) lacking.push_back(&row);
    return Complete(lacking);
}

HRESULT TableView::SortTable(const SSortOrderSet* order) {
    if (order == nullptr) return MAPI_E_INVALID_PARAMETER;
    // Categorized sorts are not supported. Only plain ascending or descending keys are accepted.
    if (order->cCategories != 0) return MAPI_E_TOO_COMPLEX;
    std::vector<SSortOrder> keys(order->aSort, order->aSort + order->cSorts);
    for (const SSortOrder& key : keys)
        if (key.ulOrder != TABLE_SORT_ASCEND && key.ulOrder != TABLE_SORT_DESCEND)
            return MAPI_E_TOO_COMPLEX;
    // The new keys are put in place first because CompleteForSort reads sort_. On failure the old
    // keys are swapped back, leaving the table unchanged.
    std::swap(sort_, keys);
    HRESULT hr = CompleteForSort();
    if (FAILED(hr)) {
        std::swap(sort_, keys);
        return hr;
    }
    std::stable_sort(rows_.begin(), rows_.end(),
                     [this](const Row& a, const Row& b) { return Before(a, b); });
    // Sorting moves rows, so the indexes in visible_ must be rebuilt. The cursor and bookmarks go
    // back to the start.
    Refilter();
    cursor_ = 0;
    bookmarks_.clear();
    return S_OK;
}

HRESULT TableView::QuerySortOrder(SSortOrderSet** order) const {
    if (order == nullptr) return MAPI_E_INVALID_PARAMETER;
    void* block = nullptr;
    auto count = static_cast<ULONG>(sort_.size());
    HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(CbNewSSortOrderSet(count)), &block);
    if (FAILED(hr)) return hr;
    auto* set = static_cast<SSortOrderSet*>(block);
    set->cSorts = count;
    // This table has no categories, so none are reported.
    set->cCategories = 0;
    set->cExpanded = 0;
    std::copy(sort_.begin(), sort_.end(), set->aSort);
    *order = set;
    return S_OK;
}

// Completes those of `rows` that are not.
HRESULT TableView::Complete(const std::vector<Row*>& rows) {
    std::vector<Row*> pending;
    for (Row* row : rows)
        if (!row->complete) pending.push_back(row);
    // With no completer, rows stay incomplete and the call still succeeds.
    return pending.empty() || !completer_ ? S_OK : completer_(pending);
}

HRESULT TableView::CompleteAll() {
    std::vector<Row*> all;
    for (Row& row : rows_)
        all.push_back(&row);
    return Complete(all);
}

bool TableView::Visible(const Row& row) const {
    if (!restriction_) return true;
    bool matched = false;
    // A row whose match fails with an error is hidden, just like one that does not match.
    return SUCCEEDED(Matches(*restriction_, row.props, &matched)) && matched;
}

// visible_ holds indexes into rows_, so it must be rebuilt after any change that moves, adds or
// removes rows.
void TableView::Refilter() {
    visible_.clear();
    for (size_t i = 0; i < rows_.size(); ++i)
        if (Visible(rows_[i])) visible_.push_back(i);
}

HRESULT TableView::SetRows(std::vector<Row> rows) {
    // Key 0 stands for no current row, as when the cursor is past the end.
    std::uint64_t current = cursor_ < visible_.size() ? rows_[visible_[cursor_]].key : 0;
    rows_ = std::move(rows);
    // A restriction may test any property, so it needs every row complete. Without one, only the
    // sort columns are needed.
    HRESULT hr = restriction_ ? CompleteAll() : CompleteForSort();
    if (FAILED(hr)) return hr;
    if (!sort_.empty()) {
        std::stable_sort(rows_.begin(), rows_.end(),
                         [this](const Row& a, const Row& b) { return Before(a, b); });
    }
    Refilter();
    ULONG position = 0;
    // The cursor follows its row to the row's new place. If the row is gone or hidden, the old
    // index is kept, clamped to the new end.
    cursor_ = current != 0 && Position(current, &position) ? position
                                                           : std::min(cursor_, visible_.size());
    return S_OK;
}

void TableView::PutRow(Row row) {
    std::uint64_t current = cursor_ < visible_.size() ? rows_[visible_[cursor_]].key : 0;
    auto it =
        std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) { return r.key == row.key; });
    // rows_ is kept in sort order: the old copy is removed, and the new one goes after any rows
    // that compare equal to it, by upper_bound.
    if (!sort_.empty()) {
        if (it != rows_.end()) rows_.erase(it);
        auto place = std::upper_bound(rows_.begin(), rows_.end(), row,
                                      [this](const Row& a, const Row& b) { return Before(a, b); });
        rows_.insert(place, std::move(row));
    } else if (it != rows_.end()) {
        *it = std::move(row);
    } else {
        rows_.push_back(std::move(row));
    }
    Refilter();
    ULONG position = 0;
    cursor_ = current != 0 && Position(current, &position) ? position
                                                           : std::min(cursor_, visible_.size());
}

void TableView::RemoveRow(std::uint64_t key) {
    auto it = std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) { return r.key == key; });
    if (it == rows_.end()) return;
    std::uint64_t current = cursor_ < visible_.size() ? rows_[visible_[cursor_]].key : 0;
    size_t removedAt = visible_.size();
    ULONG position = 0;
    // The visible index the removed row had. If it was hidden, the index is the end.
    if (Position(key, &position)) removedAt = position;
    rows_.erase(it);
    Refilter();
    // For example, with visible rows a, b, c and the cursor on b at 1, removing b leaves a and c.
    // The cursor stays at 1, which is now c.
    if (current == key)
        cursor_ = std::min(removedAt, visible_.size());  // on to the next row
    else if (current != 0 && Position(current, &position))
        cursor_ = position;
    else
        cursor_ = std::min(cursor_, visible_.size());
}

// Searches visible_ linearly, so rows hidden by the restriction have no position.
bool TableView::Position(std::uint64_t key, ULONG* position) const {
    for (size_t i = 0; i < visible_.size(); ++i) {
        if (rows_[visible_[i]].key == key) {
            *position = static_cast<ULONG>(i);
            return true;
        }
    }
    return false;
}

HRESULT TableView::SetColumns(const SPropTagArray* columns) {
    // An empty column set is refused, so columns_ set here always has at least one tag.
    if (columns == nullptr || columns->cValues == 0) return MAPI_E_INVALID_PARAMETER;
    columns_.assign(columns->aulPropTag, columns->aulPropTag + columns->cValues);
    return S_OK;
}

HRESULT TableView::QueryColumns(SPropTagArray** columns) const {
    if (columns == nullptr) return MAPI_E_INVALID_PARAMETER;
    void* block = nullptr;
    HRESULT hr = MAPIAllocateBuffer(
        static_cast<ULONG>(CbNewSPropTagArray(static_cast<ULONG>(columns_.size()))), &block);
    if (FAILED(hr)) return hr;
    auto* tags = static_cast<SPropTagArray*>(block);
    tags->cValues = static_cast<ULONG>(columns_.size());
    // memcpy is skipped when there are no columns, since data() may then be null.
    if (!columns_.empty())
        std::memcpy(tags->aulPropTag, columns_.data(), columns_.size() * sizeof(ULONG));
    *columns = tags;
    return S_OK;
}

HRESULT TableView::Restrict(const SRestriction* restriction) {
    // A null restriction removes filtering, making every row visible again.
    if (restriction == nullptr) {
        restriction_.reset();
    } else {
        // Matching needs every property, so all rows are completed before the new restriction is
        // stored.
        HRESULT hr = CompleteAll();
        if (FAILED(hr)) return hr;
        void* block = nullptr;
        hr = MAPIAllocateBuffer(sizeof(SRestriction), &block);
        if (FAILED(hr)) return hr;
        MapiPtr<SRestriction> copy(static_cast<SRestriction*>(block));
        // The copy uses its own block as the parent, so every sub-allocation is freed with it. On
        // failure, copy releases it, and the old restriction stays in force.
        hr = CopyRestriction(*restriction, copy.get(), copy.get());
        if (FAILED(hr)) return hr;
        restriction_ = std::move(copy);
    }
    Refilter();
    // Filtering changes which rows are visible, so the positions of the cursor and bookmarks no
    // longer hold.
    cursor_ = 0;
    bookmarks_.clear();
    return S_OK;
}

HRESULT TableView::SeekRow(BOOKMARK origin, LONG rows, LONG* sought) {
    HRESULT hr = S_OK;
    std::int64_t start = 0;
    if (origin == BOOKMARK_BEGINNING)
        start = 0;
    else if (origin == BOOKMARK_CURRENT)
        start = static_cast<std::int64_t>(cursor_);
    else if (origin == BOOKMARK_END)
        start = static_cast<std::int64_t>(visible_.size());
    else {
        auto mark = bookmarks_.find(origin);
        if (mark == bookmarks_.end()) return MAPI_E_INVALID_BOOKMARK;
        ULONG position = 0;
        // A bookmarked row that is still visible is found again at its current position, even if
        // rows moved since.
        if (mark->second.key != 0 && Position(mark->second.key, &position)) {
            start = position;
        } else {
            start = static_cast<std::int64_t>(std::min(mark->second.position, visible_.size()));
            // The bookmark keeps working from its stored position, clamped to the end, and the
            // warning tells the caller its row is gone.
            if (mark->second.key != 0) hr = MAPI_W_POSITION_CHANGED;  // its row is gone
        }
    }
    // The move is clamped to the table. For example, with 10 visible rows, the cursor at 8 and
    // rows 5, the target is 10 and sought is 2.
    std::int64_t target =
        std::clamp<std::int64_t>(start + rows, 0, static_cast<std::int64_t>(visible_.size()));
    if (sought) *sought = static_cast<LONG>(target - start);
    cursor_ = static_cast<size_t>(target);
    return hr;
}

HRESULT TableView::CreateBookmark(BOOKMARK* bookmark) {
    if (bookmark == nullptr) return MAPI_E_INVALID_PARAMETER;
    std::uint64_t key = cursor_ < visible_.size() ? rows_[visible_[cursor_]].key : 0;
    *bookmark = nextBookmark_++;
    // Both the row key and the index are kept, so SeekRow can follow the row or fall back to the
    // index.
    bookmarks_[*bookmark] = Mark{key, cursor_};
    return S_OK;
}

HRESULT TableView::FreeBookmark(BOOKMARK bookmark) {
    return bookmarks_.erase(bookmark) > 0 ? S_OK : MAPI_E_INVALID_BOOKMARK;
}

HRESULT TableView::QueryPosition(ULONG* row, ULONG* numerator, ULONG* denominator) const {
    if (row) *row = static_cast<ULONG>(cursor_);
    if (numerator) *numerator = static_cast<ULONG>(cursor_);
    // The denominator is at least 1, so an empty table still gives a usable fraction (0/1).
    if (denominator) *denominator = static_cast<ULONG>(std::max<size_t>(visible_.size(), 1));
    return S_OK;
}

// One block per row: the values, then the bytes of binary values (entry identifiers, keys:
// the most common columns), so that a row costs one allocation; other values are tied to it.
HRESULT TableView::BuildRow(const Row& row, SRow* out) const {
    // A row's only allocation is its block: the usual few columns are looked up on the
    // stack, and the list of converted values is made only when a value needs converting.
    constexpr size_t kColumnsOnStack = 16;
    // Pointers to the value for each column. The stack array is used for up to 16 columns and the
    // vector beyond that.
    const Property* onStack[kColumnsOnStack];
    std::vector<const Property*> onHeap;
    const Property** found = onStack;
    if (columns_.size() > kColumnsOnStack) {
        onHeap.resize(columns_.size());
        found = onHeap.data();
    }
    std::vector<Property> converted;  // strings asked for in the other width
    size_t extra = 0;
    for (size_t c = 0; c < columns_.size(); ++c) {
        found[c] = FindProperty(row.props, columns_[c]);
        // When the exact tag is missing, the same property under another type is looked up and, if
        // ConvertType succeeds, stored in converted.
        const Property* other =
            found[c] ? nullptr
                     : FindProperty(row.props, CHANGE_PROP_TYPE(columns_[c], PT_UNSPECIFIED));
        Property as;
        if (other != nullptr && ConvertType(*other, PROP_TYPE(columns_[c]), &as)) {
            // Room for every column at once: the pointers into it must stay valid.
            if (converted.empty()) converted.reserve(columns_.size());
            converted.push_back(std::move(as));
            found[c] = &converted.back();
        }
        if (found[c] != nullptr && PROP_TYPE(found[c]->tag) == PT_BINARY)
            extra += (std::get<Binary>(found[c]->value).size() + 7) & ~size_t{7};
    }
    // Room for at least one value, so a row with no columns still gets a valid block.
    size_t values = std::max<size_t>(columns_.size(), 1) * sizeof(SPropValue);
    void* block = nullptr;
    HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(values + extra), &block);
    if (FAILED(hr)) return hr;
    auto* props = static_cast<SPropValue*>(block);
    // Binary bytes start right after the value array, in the same block.
    BYTE* bytes = static_cast<BYTE*>(block) + values;
    for (size_t c = 0; c < columns_.size() && SUCCEEDED(hr); ++c) {
        props[c] = SPropValue();
        // A column the row lacks is reported as an error value with MAPI_E_NOT_FOUND, not omitted,
        // so every row has one value per column.
        if (found[c] == nullptr) {
            props[c].ulPropTag = CHANGE_PROP_TYPE(columns_[c], PT_ERROR);
            props[c].Value.err = MAPI_E_NOT_FOUND;
        } else if (PROP_TYPE(found[c]->tag) == PT_BINARY) {
            const Binary& value = std::get<Binary>(found[c]->value);
            props[c].ulPropTag = found[c]->tag;
            props[c].Value.bin = {static_cast<ULONG>(value.size()), bytes};
            if (!value.empty()) std::memcpy(bytes, value.data(), value.size());
            bytes += (value.size() + 7) & ~size_t{7};
        } else {
            hr = found[c]->ToSPropValue(props, &props[c]);
        }
    }
    if (FAILED(hr)) {
        // Freeing the block also frees any values already tied to it by ToSPropValue.
        MAPIFreeBuffer(props);
        return hr;
    }
    out->ulAdrEntryPad = 0;
    out->cValues = static_cast<ULONG>(columns_.size());
    out->lpProps = props;
    return S_OK;
}

HRESULT TableView::QueryRows(LONG count, ULONG flags, SRowSet** rows) {
    if (rows == nullptr) return MAPI_E_INVALID_PARAMETER;
    *rows = nullptr;
    size_t first = cursor_, last = cursor_;  // [first, last)
    // For example, with the cursor at 5, a count of 3 covers rows 5 to 7, capped at the end. A
    // count of -3 covers rows 2 to 4, floored at 0.
    if (count >= 0)
        last = std::min(visible_.size(), cursor_ + static_cast<size_t>(count));
    else
        first = cursor_ - std::min(cursor_, static_cast<size_t>(-static_cast<std::int64_t>(count)));
    auto total = static_cast<ULONG>(last - first);
    // Rows that lack a column are completed, with the other rows of the query.
    std::vector<Row*> shown;
    for (size_t i = first; i < last; ++i)
        shown.push_back(&rows_[visible_[i]]);
    if (!std::all_of(shown.begin(), shown.end(),
                     [this](const Row* row) { return row->complete || HasColumns(*row); })) {
        // Only rows not yet complete reach the completer, in one call for the whole range.
        HRESULT hr = Complete(shown);
        if (FAILED(hr)) return hr;
    }
    void* block = nullptr;
    HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(CbNewSRowSet(total)), &block);
    if (FAILED(hr)) return hr;
    auto* set = static_cast<SRowSet*>(block);
    // cRows counts only rows already built, so FreeProws on failure frees exactly those.
    set->cRows = 0;
    for (size_t i = first; i < last; ++i) {
        hr = BuildRow(rows_[visible_[i]], &set->aRow[set->cRows]);
        if (FAILED(hr)) {
            FreeProws(set);
            return hr;
        }
        ++set->cRows;
    }
    // Reading forward leaves the cursor after the last row read. Reading backward leaves it on the
    // first row read.
    if ((flags & TBL_NOADVANCE) == 0) cursor_ = count >= 0 ? last : first;
    *rows = set;
    return S_OK;
}

HRESULT TableView::RowInColumns(std::uint64_t key, ULONG* count, SPropValue** props) const {
    // Searches all rows, not only visible ones, so rows hidden by the restriction are found too.
    auto it = std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) { return r.key == key; });
    if (it == rows_.end()) return MAPI_E_NOT_FOUND;
    SRow row{};
    HRESULT hr = BuildRow(*it, &row);
    if (FAILED(hr)) return hr;
    *count = row.cValues;
    *props = row.lpProps;
    return S_OK;
}

}  // namespace mapi
