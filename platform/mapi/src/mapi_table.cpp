/*
 * Builds the MAPI tables this code hands out: a fixed table over a given TableView, and folder
 * tables whose rows RowSource reads from a StoreFile (message summaries for a contents table, full
 * properties for a hierarchy table). A folder table subscribes to the ChangeWatcher of its store's
 * file on its first Advise. From then on, each journal entry goes through OnChange, which updates
 * the view under mutex_ and sends every sink one TABLE_NOTIFICATION, or through Reload after a
 * break in the journal. Every row read here or by the view's Completer passes through
 * AdjustTableRow, so the process-wide short-term switch changes every PR_ENTRYID a table gives
 * out.
 */
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "change_watcher.h"
#include "mapi/entryid.h"
#include "mapi/session.h"
#include "objects.h"

namespace mapi {

namespace {

// Process-wide: whether folder tables give short-term identifiers. Starts from the
// environment so that child processes of a test can be switched too.
std::atomic<bool>& ShortTermIds() {
    // Read once, on first use, and on only when the variable is exactly "1"; after that the value
    // changes only through SetShortTermTableIds.
    static std::atomic<bool> on{[] {
        const char* value = std::getenv("STANDIN_SHORT_TERM_IDS");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }()};
    return on;
}

// Turns the row's PR_ENTRYID into the short-term form naming the same object.
void MakeEntryIdShortTerm(std::vector<Property>* row) {
    // Each PR_ENTRYID is rewritten in place. An id that does not decode ends the loop and stays as
    // read, along with any later ones.
    for (Property& p : *row) {
        if (p.tag != PR_ENTRYID) continue;
        auto& bytes = std::get<Binary>(p.value);
        EntryId id;
        if (FAILED(EntryId::Decode(bytes.data(), static_cast<ULONG>(bytes.size()), &id))) return;
        id.shortTerm = true;
        bytes = id.Encode();
    }
}

// Where a folder table's rows come from.
struct RowSource {
    // The store, the folder whose rows these are, and whether the rows are its messages (contents)
    // or its subfolders (hierarchy); kind also decides whether the table gets a Completer.
    std::shared_ptr<StoreFile> store;
    StoreFile::Key container = 0;
    ObjectKind kind = ObjectKind::kMessage;

    // Every row: contents rows with the properties of FolderMessageSummaries (completed when
    // needed, see Completer), hierarchy rows whole.
    HRESULT ReadRows(std::vector<TableView::Row>* rows) const {
        // Cleared first. On failure the list may be partial, and both callers, MakeFolderTable and
        // Reload, discard it then.
        rows->clear();
        if (kind == ObjectKind::kMessage) {
            std::vector<std::pair<StoreFile::Key, std::vector<Property>>> messages;
            HRESULT hr = store->FolderMessageSummaries(container, &messages);
            if (FAILED(hr)) return hr;
            rows->reserve(messages.size());
            for (auto& [key, props] : messages) {
                AdjustTableRow(&props);
                // The false marks the row as a summary only; Completer sets it once the full
                // properties have been read.
                rows->push_back({key, std::move(props), false});
            }
            return S_OK;
        }
        std::vector<StoreFile::Key> keys;
        HRESULT hr = store->SubFolders(container, &keys);
        // The loop tests hr first, so a failed SubFolders reads nothing. The first subfolder whose
        // properties cannot be read stops the loop, and its error is returned.
        for (size_t i = 0; i < keys.size() && SUCCEEDED(hr); ++i) {
            rows->push_back({keys[i], {}});
            hr = ReadTableRow(*store, kind, keys[i], &rows->back().props);
        }
        return hr;
    }

    // Reads the rest of contents rows; a message gone meanwhile keeps its summary.
    TableView::Completer Completer() const {
        // Captures only the store's shared pointer. All the given rows are read in one
        // MessagesProperties call, and properties[i] belongs to rows[i].
        return [store = store](const std::vector<TableView::Row*>& rows) {
            std::vector<StoreFile::Key> keys;
            for (const TableView::Row* row : rows)
                keys.push_back(row->key);
            std::vector<std::vector<Property>> properties;
            HRESULT hr = store->MessagesProperties(keys, &properties);
            // On failure no row is changed or marked complete.
            if (FAILED(hr)) return hr;
            for (size_t i = 0; i < rows.size(); ++i) {
                // An empty result (a message gone since the summary) keeps the summary's
                // properties, but the row is still marked complete.
                if (!properties[i].empty()) {
                    AdjustTableRow(&properties[i]);
                    rows[i]->props = std::move(properties[i]);
                }
                rows[i]->complete = true;
            }
            return S_OK;
        };
    }
};

// A table of rows. A folder table follows the store's change journal (on the watcher's
// thread) and tells its sinks; calls may come from any thread. `mutex_` guards the view,
// `sinksMutex_` the sinks; no sink is called while either is held.
class Table final : public ComObject<Table, IMAPITable> {
  public:
    explicit Table(TableView view) : view_(std::move(view)) {}
    // A table made with the other constructor has no store in source_, so Advise refuses it with
    // MAPI_E_NO_SUPPORT.
    Table(RowSource source, TableView view) : view_(std::move(view)), source_(std::move(source)) {}
    ~Table() override {
        // Unsubscribing stops OnChange calls, which reach into this object.
        if (watcher_) watcher_->Unsubscribe(subscription_);
    }

    HRESULT GetLastError(HRESULT, ULONG, MAPIERROR** error) override {
        if (error) *error = nullptr;
        return S_OK;
    }
    HRESULT Advise(ULONG mask, IMAPIAdviseSink* sink, ULONG* connection) override {
        if (sink == nullptr || connection == nullptr) return MAPI_E_INVALID_PARAMETER;
        if (!source_.store) return MAPI_E_NO_SUPPORT;  // a fixed table does not change
        if ((mask & fnevTableModified) == 0) return MAPI_E_INVALID_PARAMETER;
        std::lock_guard lock(sinksMutex_);
        // Only the first sink subscribes. Later sinks share that one subscription, and it lasts
        // until the table is destroyed, even after every sink has been removed.
        if (!watcher_) {
            watcher_ = ChangeWatcher::For(source_.store->path());
            subscription_ =
                watcher_->Subscribe([this](const JournalEntry& entry) { OnChange(entry); });
        }
        *connection = nextConnection_++;
        sinks_.push_back({*connection, ComPtr<IMAPIAdviseSink>(sink)});
        return S_OK;
    }
    HRESULT Unadvise(ULONG connection) override {
        {
            std::lock_guard lock(sinksMutex_);
            auto it = std::find_if(sinks_.begin(), sinks_.end(),
                                   [&](const auto& s) { return s.first == connection; });
            if (it == sinks_.end()) return MAPI_E_NOT_FOUND;
            sinks_.erase(it);
        }
        // Called after sinksMutex_ is released, since Notify takes that lock on the watcher's
        // thread.
        if (watcher_) watcher_->WaitForDelivery();  // no notification starts after this returns
        return S_OK;
    }
    HRESULT GetStatus(ULONG* status, ULONG* type) override {
        if (status) *status = 0;  // TBLSTAT_COMPLETE
        if (type) *type = 1;      // TBLTYPE_SNAPSHOT
        return S_OK;
    }
    HRESULT SetColumns(SPropTagArray* columns, ULONG) override {
        return Locked([&] { return view_.SetColumns(columns); });
    }
    HRESULT QueryColumns(ULONG, SPropTagArray** columns) override {
        return Locked([&] { return view_.QueryColumns(columns); });
    }
    HRESULT GetRowCount(ULONG, ULONG* count) override {
        if (count == nullptr) return MAPI_E_INVALID_PARAMETER;
        return Locked([&] {
            *count = view_.RowCount();
            return S_OK;
        });
    }
    HRESULT SeekRow(BOOKMARK origin, LONG rows, LONG* sought) override {
        return Locked([&] { return view_.SeekRow(origin, rows, sought); });
    }
    HRESULT SeekRowApprox(ULONG numerator, ULONG denominator) override {
        if (denominator == 0) return MAPI_E_INVALID_PARAMETER;
        return Locked([&] {
            // The row index is count × numerator / denominator, computed in 64 bits so the product
            // cannot overflow. For example, 250 rows at 1/2 seek to row 125; a fraction above 1
            // asks for a row past the last.
            auto row = static_cast<LONG>(std::uint64_t{view_.RowCount()} * numerator / denominator);
            return view_.SeekRow(BOOKMARK_BEGINNING, row, nullptr);
        });
    }
    HRESULT QueryPosition(ULONG* row, ULONG* numerator, ULONG* denominator) override {
        return Locked([&] { return view_.QueryPosition(row, numerator, denominator); });
    }
    HRESULT FindRow(SRestriction*, BOOKMARK, ULONG) override { return MAPI_E_NO_SUPPORT; }
    HRESULT Restrict(SRestriction* restriction, ULONG) override {
        return Locked([&] { return view_.Restrict(restriction); });
    }
    HRESULT CreateBookmark(BOOKMARK* position) override {
        return Locked([&] { return view_.CreateBookmark(position); });
    }
    HRESULT FreeBookmark(BOOKMARK position) override {
        return Locked([&] { return view_.FreeBookmark(position); });
    }
    HRESULT SortTable(SSortOrderSet* order, ULONG) override {
        return Locked([&] { return view_.SortTable(order); });
    }
    HRESULT QuerySortOrder(SSortOrderSet** order) override {
        return Locked([&] { return view_.QuerySortOrder(order); });
    }
    HRESULT QueryRows(LONG count, ULONG flags, SRowSet** rows) override {
        return Locked([&] { return view_.QueryRows(count, flags, rows); });
    }
    HRESULT Abort() override { return S_OK; }
    HRESULT ExpandRow(ULONG, BYTE*, ULONG, ULONG, SRowSet**, ULONG*) override {
        return MAPI_E_NO_SUPPORT;
    }
    HRESULT CollapseRow(ULONG, BYTE*, ULONG, ULONG*) override { return MAPI_E_NO_SUPPORT; }
    HRESULT WaitForCompletion(ULONG, ULONG, ULONG* status) override {
        if (status) *status = 0;
        return S_OK;
    }
    HRESULT GetCollapseState(ULONG, ULONG, BYTE*, ULONG*, BYTE**) override {
        return MAPI_E_NO_SUPPORT;
    }
    HRESULT SetCollapseState(ULONG, ULONG, BYTE*, BOOKMARK*) override { return MAPI_E_NO_SUPPORT; }

  private:
    // One journal entry: the view takes the change, the sinks hear of it.
    void OnChange(const JournalEntry& entry) {
        // Any break in the journal (anything but kFollowed) reloads every row instead of applying
        // this entry.
        if (entry.continuity != Continuity::kFollowed) return Reload(entry.continuity);
        // Entries of the other kind are ignored: folders for a contents table, messages for a
        // hierarchy table.
        if (entry.kind != source_.kind) return;
        // inHere means the object now lives in this folder; concerned means it lives or lived
        // here. A move out (oldParent is the container, parent is not) or a deletion becomes a
        // removal; a move in or a change becomes a put.
        bool inHere = entry.parent == source_.container && entry.event != fnevObjectDeleted;
        bool concerned = entry.parent == source_.container || entry.oldParent == source_.container;
        if (!concerned) return;
        TableView::Row row{entry.object, {}};
        if (inHere) {
            // The row is read before mutex_ is taken, so reading the store does not hold up calls
            // on the table.
            HRESULT hr = ReadTableRow(*source_.store, source_.kind, entry.object, &row.props);
            if (FAILED(hr)) inHere = false;  // gone again already
        }
        NOTIFICATION notification;
        notification.ulEventType = fnevTableModified;
        notification.ulAlignPad = 0;
        TABLE_NOTIFICATION& table = notification.info.tab;
        table = TABLE_NOTIFICATION();
        MapiPtr<SPropValue> rowProps;
        {
            std::lock_guard lock(mutex_);
            ULONG position = 0;
            // Visibility before and after the change picks the event: visible only after gives
            // TABLE_ROW_ADDED, both gives TABLE_ROW_MODIFIED, only before gives TABLE_ROW_DELETED.
            // A row visible neither time sends nothing.
            bool wasVisible = view_.Position(entry.object, &position);
            if (inHere)
                view_.PutRow(std::move(row));
            else
                view_.RemoveRow(entry.object);
            bool isVisible = view_.Position(entry.object, &position);
            if (!wasVisible && !isVisible) return;
            table.ulTableEvent = !isVisible   ? TABLE_ROW_DELETED
                                 : wasVisible ? TABLE_ROW_MODIFIED
                                              : TABLE_ROW_ADDED;
            if (isVisible) {
                SPropValue* props = nullptr;
                // The row is copied in the view's current columns while still under the lock. If
                // that fails, no notification goes out.
                if (FAILED(view_.RowInColumns(entry.object, &table.row.cValues, &props))) return;
                // rowProps owns the copy until after Notify returns.
                rowProps.reset(props);
                table.row.lpProps = props;
            }
        }
        // PR_INSTANCE_KEY of the changed row is the object's store key: the 8 bytes of this member
        // in memory order, which propIndex points at.
        instanceKey_ = entry.object;
        table.propIndex.ulPropTag = PR_INSTANCE_KEY;
        table.propIndex.Value.bin = {sizeof instanceKey_, reinterpret_cast<BYTE*>(&instanceKey_)};
        table.propPrior.ulPropTag = PR_NULL;
        Notify(&notification);
    }

    // After a break in the journal the rows are read again, and the sinks learn that the whole
    // table may have changed: TABLE_CHANGED for missed entries, TABLE_RELOAD for a journal
    // that started over.
    void Reload(Continuity continuity) {
        // Rows that cannot be read now stay as they were; the sinks hear of the break anyway.
        std::vector<TableView::Row> rows;
        // Rows are read outside mutex_, and the view's rows are replaced only when the read
        // succeeds.
        if (SUCCEEDED(source_.ReadRows(&rows))) {
            std::lock_guard lock(mutex_);
            view_.SetRows(std::move(rows));
        }
        NOTIFICATION notification;
        notification.ulEventType = fnevTableModified;
        notification.ulAlignPad = 0;
        notification.info.tab = TABLE_NOTIFICATION();
        notification.info.tab.ulTableEvent =
            continuity == Continuity::kEntriesMissed ? TABLE_CHANGED : TABLE_RELOAD;
        notification.info.tab.propIndex.ulPropTag = PR_NULL;
        notification.info.tab.propPrior.ulPropTag = PR_NULL;
        Notify(&notification);
    }

    void Notify(NOTIFICATION* notification) {
        // Each sink is copied with a reference under sinksMutex_ and called after the lock is
        // released. A sink removed in the meantime still gets this notification.
        std::vector<ComPtr<IMAPIAdviseSink>> sinks;
        {
            std::lock_guard lock(sinksMutex_);
            for (const auto& s : sinks_)
                sinks.push_back(s.second);
        }
        for (const auto& sink : sinks)
            sink->OnNotify(1, notification);
    }

    // Runs body under mutex_, so calls on the view never interleave with OnChange or Reload on the
    // watcher's thread.
    template <class F>
    HRESULT Locked(F body) {
        std::lock_guard lock(mutex_);
        return body();
    }

    std::mutex mutex_;
    TableView view_;
    // Set at construction; a source with no store marks a fixed table.
    const RowSource source_;

    std::mutex sinksMutex_;  // guards sinks_, nextConnection_, watcher_, subscription_
    std::vector<std::pair<ULONG, ComPtr<IMAPIAdviseSink>>> sinks_;
    ULONG nextConnection_ = 1;
    std::shared_ptr<ChangeWatcher> watcher_;
    std::uint64_t subscription_ = 0;
    std::uint64_t instanceKey_ = 0;  // watcher thread only: the key a notification points at
};

}  // namespace

// Affects rows read from now on; rows already held in a view keep the ids they were given.
void SetShortTermTableIds(bool on) {
    ShortTermIds().store(on);
}

// Reads message or folder properties according to kind, adjusted like every other table row. Props
// are not adjusted on failure.
HRESULT ReadTableRow(StoreFile& store, ObjectKind kind, StoreFile::Key key,
                     std::vector<Property>* props) {
    HRESULT hr = kind == ObjectKind::kMessage ? store.MessageProperties(key, props)
                                              : store.FolderProperties(key, props);
    if (SUCCEEDED(hr)) AdjustTableRow(props);
    return hr;
}

void AdjustTableRow(std::vector<Property>* props) {
    if (ShortTermIds().load()) MakeEntryIdShortTerm(props);
}

// A fixed table: no source, no completer, and Advise refuses it.
HRESULT MakeTable(TableView view, IMAPITable** object) {
    if (object == nullptr) return MAPI_E_INVALID_PARAMETER;
    *object = MakeObject<Table>(std::move(view)).Detach();
    return S_OK;
}

// Reads every row up front. Only a contents table gets a Completer, because only its rows start as
// summaries. A failure in reading or in SetRows returns before any table exists, and *object is
// left untouched.
HRESULT MakeFolderTable(std::shared_ptr<StoreFile> store, StoreFile::Key container, ObjectKind kind,
                        std::vector<ULONG> columns, IMAPITable** object) {
    if (object == nullptr) return MAPI_E_INVALID_PARAMETER;
    RowSource source{std::move(store), container, kind};
    std::vector<TableView::Row> rows;
    HRESULT hr = source.ReadRows(&rows);
    if (FAILED(hr)) return hr;
    TableView view(std::move(columns),
                   kind == ObjectKind::kMessage ? source.Completer() : TableView::Completer());
    hr = view.SetRows(std::move(rows));
    if (FAILED(hr)) return hr;
    *object = MakeObject<Table>(std::move(source), std::move(view)).Detach();
    return S_OK;
}

}  // namespace mapi
