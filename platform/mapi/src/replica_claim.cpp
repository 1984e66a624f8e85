// The merge claim of a server calendar: the heartbeat property on the collection and what the
// replica remembers of it (table dav_merge_claims, one row per calendar folder and holder).
//
// Whether another holder's heartbeat is stale is judged by this replica's clock alone: the
// row keeps the heartbeat text last seen on the server and when it was first seen as that
// text; a text unchanged for `stale` seconds is a holder that has gone. The time inside the
// text comes from the other machine's clock and is only reported.
//
// Threads: AskMergeClaim is the merger's (its user-interface thread): it touches only the
// store file. CheckMergeClaim and RenewMergeClaims send requests and run on a thread that may
// wait for the server (the agent's, or one the merger starts); the store's lock is never held
// across a request.
#include <memory>

#include "replica_pass.h"

namespace mapi {

namespace {

using Key = StoreFile::Key;
using State = MergeClaim::State;

constexpr char kTable[] =
    "CREATE TABLE IF NOT EXISTS dav_merge_claims(folder INTEGER NOT NULL, holder TEXT NOT NULL, "
    "asked INTEGER NOT NULL, checked INTEGER NOT NULL DEFAULT 0, state INTEGER NOT NULL "
    "DEFAULT 0, at INTEGER NOT NULL DEFAULT 0, other TEXT NOT NULL DEFAULT '', other_at INTEGER "
    "NOT NULL DEFAULT 0, reason TEXT NOT NULL DEFAULT '', seen TEXT NOT NULL DEFAULT '', "
    "seen_at INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(folder, holder))";

// Replica files written before the last seen heartbeat was kept gain its two columns.
constexpr const char* kAddedColumns[] = {
    "ALTER TABLE dav_merge_claims ADD COLUMN seen TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE dav_merge_claims ADD COLUMN seen_at INTEGER NOT NULL DEFAULT 0",
};

// What the replica knows of one claim.
struct Row {
    Key folder = 0;
    std::string holder;
    std::string href;  // the calendar's collection
    std::int64_t asked = 0, checked = 0;
    MergeClaim claim;
    std::string seen;         // the heartbeat text on the server at the last look
    std::int64_t seenAt = 0;  // when a look first found `seen` there (this replica's clock)
};

HRESULT FromSqlite(int rc) {
    return storefile::FromSqlite(rc);
}

HRESULT CollectionOf(db::Connection& db, Key folder, std::string* href) {
    db::Statement select;
    HRESULT hr =
        FromSqlite(db.Prepare("SELECT href FROM dav_collections WHERE folder = ?", &select));
    if (FAILED(hr)) return hr;
    select.Bind(1, static_cast<std::int64_t>(folder));
    if (select.Step() != SQLITE_ROW) return MAPI_E_NOT_FOUND;
    *href = select.Text(0);
    return S_OK;
}

// The claim rows (all, or the one of `folder` and `holder`), with their calendars.
HRESULT ReadRows(db::Connection& db, std::vector<Row>* rows, const Row* only = nullptr) {
    HRESULT hr = FromSqlite(db.Execute(kTable));
    if (db::Statement probe;
        SUCCEEDED(hr) && db.Prepare("SELECT seen FROM dav_merge_claims", &probe) != SQLITE_OK) {
        for (const char* add : kAddedColumns)
            if (SUCCEEDED(hr)) hr = FromSqlite(db.Execute(add));
    }
    db::Statement select;
    if (SUCCEEDED(hr))
        hr = FromSqlite(db.Prepare(
            "SELECT m.folder, m.holder, c.href, m.asked, m.checked, m.state, m.at, m.other, "
            "m.other_at, m.reason, m.seen, m.seen_at FROM dav_merge_claims m JOIN "
            "dav_collections c ON c.folder = m.folder WHERE ?1 IS NULL OR (m.folder = ?1 AND "
            "m.holder = ?2)",
            &select));
    if (FAILED(hr)) return hr;
    if (only != nullptr) {
        select.Bind(1, static_cast<std::int64_t>(only->folder));
        select.Bind(2, only->holder);
    }
    while (select.Step() == SQLITE_ROW) {
        Row row;
        row.folder = static_cast<Key>(select.Int(0));
        row.holder = select.Text(1);
        row.href = select.Text(2);
        row.asked = select.Int(3);
        row.checked = select.Int(4);
        row.claim.state = static_cast<State>(select.Int(5));
        row.claim.at = select.Int(6);
        row.claim.other = select.Text(7);
        row.claim.otherAt = select.Int(8);
        row.claim.reason = select.Text(9);
        row.seen = select.Text(10);
        row.seenAt = select.Int(11);
        rows->push_back(std::move(row));
    }
    return S_OK;
}

// Writes the row; `asked` only when `ask` (a look keeps the time of the merger's last ask).
HRESULT WriteRow(db::Connection& db, const Row& row, bool ask) {
    db::Statement upsert;
    HRESULT hr = FromSqlite(db.Prepare(
        ask ? "INSERT INTO dav_merge_claims(folder, holder, asked, checked, state, at, other, "
              "other_at, reason, seen, seen_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
              "?11) ON CONFLICT(folder, holder) DO UPDATE SET asked = ?3"
            : "INSERT INTO dav_merge_claims(folder, holder, asked, checked, state, at, other, "
              "other_at, reason, seen, seen_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
              "?11) ON CONFLICT(folder, holder) DO UPDATE SET checked = ?4, state = ?5, at = ?6, "
              "other = ?7, other_at = ?8, reason = ?9, seen = ?10, seen_at = ?11",
        &upsert));
    if (FAILED(hr)) return hr;
    upsert.Bind(1, static_cast<std::int64_t>(row.folder));
    upsert.Bind(2, row.holder);
    upsert.Bind(3, row.asked);
    upsert.Bind(4, row.checked);
    upsert.Bind(5, static_cast<std::int64_t>(row.claim.state));
    upsert.Bind(6, row.claim.at);
    upsert.Bind(7, row.claim.other);
    upsert.Bind(8, row.claim.otherAt);
    upsert.Bind(9, row.claim.reason);
    upsert.Bind(10, row.seen);
    upsert.Bind(11, row.seenAt);
    return FromSqlite(upsert.Step());
}

// Holder texts are short (a host name, an id, a profile name, an entry identifier); a longer
// one is no merger's.
constexpr size_t kMaxHolder = 1024;

// "<unix seconds> <holder>"; false for any other text (a heartbeat no merger wrote).
bool ReadHeartbeat(const std::string& text, std::int64_t* at, std::string* holder) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    const std::string trimmed =
        first == std::string::npos
            ? std::string()
            : text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    size_t space = trimmed.find(' ');
    if (space == 0 || space == std::string::npos || space > 18 || space + 1 == trimmed.size() ||
        trimmed.size() - space - 1 > kMaxHolder)
        return false;
    *at = 0;
    for (size_t i = 0; i < space; ++i) {
        if (trimmed[i] < '0' || trimmed[i] > '9') return false;
        *at = *at * 10 + (trimmed[i] - '0');
    }
    *holder = trimmed.substr(space + 1);
    return true;
}

bool Due(const Row& row, std::int64_t now, const MergeClaimTimes& times) {
    switch (row.claim.state) {
        case State::kHeld:
            return now - row.claim.at >= times.period;
        case State::kRefused:
            return now - row.checked >= times.period || now >= row.seenAt + times.stale;
        case State::kUnknown:  // a failed look is tried again a period later
            break;
    }
    return row.checked == 0 || now - row.checked >= times.period;
}

// The one client of a round of looks, opened at its first request.
class Looks {
  public:
    Looks(const ReplicaAccount& account, const std::atomic<bool>* stop)
        : account_(account), stop_(stop) {}

    dav::Result Open() {
        if (client_) return {};
        return dav::Client::Open(replica_pass::DavAccount(account_, stop_), &client_);
    }
    dav::Client& client() { return *client_; }

  private:
    const ReplicaAccount& account_;
    const std::atomic<bool>* stop_;
    std::unique_ptr<dav::Client> client_;
};

const std::vector<dav::Property> kHeartbeat = {{kMergeClaimNamespace, kMergeClaimProperty, {}}};

// Reads the heartbeat; when `row` is given, notes the text in it as seen `now` unless it is
// the text seen before (the time it was first seen stays).
dav::Result ReadOnServer(dav::Client& client, const std::string& href, std::int64_t* at,
                         std::string* holder, bool* readable, Row* row = nullptr,
                         std::int64_t now = 0) {
    std::string text;
    bool present = false;
    dav::Result read =
        client.GetProperty(href, kMergeClaimNamespace, kMergeClaimProperty, &text, &present);
    *readable = read.ok() && present && ReadHeartbeat(text, at, holder);
    if (read.ok() && row != nullptr && text != row->seen) row->seen = text, row->seenAt = now;
    return read;
}

// One look at the server for `row`: another holder's heartbeat refuses unless this replica has
// seen it unchanged for a stale time; otherwise ours is written and read back.
MergeClaim LookOnServer(dav::Client& client, Row& row, std::int64_t now,
                        const MergeClaimTimes& times) {
    MergeClaim claim;
    std::int64_t at = 0;
    std::string there;
    bool readable = false;
    dav::Result read = ReadOnServer(client, row.href, &at, &there, &readable, &row, now);
    if (!read.ok()) {
        claim.reason = read.reason;
        return claim;
    }
    if (readable && there != row.holder && now - row.seenAt < times.stale) {
        claim.state = State::kRefused;
        claim.other = there, claim.otherAt = at;
        return claim;
    }
    dav::Result written = client.SetProperties(
        row.href,
        {{kMergeClaimNamespace, kMergeClaimProperty, std::to_string(now) + " " + row.holder}});
    if (written.ok()) written = ReadOnServer(client, row.href, &at, &there, &readable, &row, now);
    if (!written.ok()) {
        claim.reason = written.reason;
        return claim;
    }
    if (readable && there != row.holder) {  // another wrote after us: the later one holds it
        claim.state = State::kRefused;
        claim.other = there, claim.otherAt = at;
        return claim;
    }
    claim.state = State::kHeld;
    claim.at = now;
    return claim;
}

HRESULT Look(StoreFile& store, Looks& looks, Row row, std::int64_t now,
             const MergeClaimTimes& times, MergeClaim* claim) {
    dav::Result opened = looks.Open();
    if (opened.ok()) {
        row.claim = LookOnServer(looks.client(), row, now, times);
    } else {
        row.claim = {};
        row.claim.reason = opened.reason;
    }
    if (opened.hr == dav::DAV_E_CANCELLED) return opened.hr;
    row.checked = now;
    if (claim != nullptr) *claim = row.claim;
    return store.WithReplicaTables([&](db::Connection& db) { return WriteRow(db, row, false); });
}

// Forgets `row` unless its merger asked again since it was read (the row's `asked` changed),
// and then takes its heartbeat off the server when it is still the holder's.
HRESULT Release(StoreFile& store, Looks& looks, const Row& row) {
    bool forgotten = false;
    HRESULT hr = store.WithReplicaTables([&](db::Connection& db) {
        db::Statement drop;
        HRESULT prepared = FromSqlite(db.Prepare(
            "DELETE FROM dav_merge_claims WHERE folder = ? AND holder = ? AND asked = ?", &drop));
        if (FAILED(prepared)) return prepared;
        drop.Bind(1, static_cast<std::int64_t>(row.folder));
        drop.Bind(2, row.holder);
        drop.Bind(3, row.asked);
        HRESULT deleted = FromSqlite(drop.Step());
        forgotten = SUCCEEDED(deleted) && db.Changes() > 0;
        return deleted;
    });
    if (FAILED(hr) || !forgotten || row.claim.state != State::kHeld || !looks.Open().ok())
        return hr;
    std::int64_t at = 0;
    std::string there;
    bool readable = false;
    if (ReadOnServer(looks.client(), row.href, &at, &there, &readable).ok() && readable &&
        there == row.holder)
        looks.client().RemoveProperties(row.href, kHeartbeat);
    return hr;
}

}  // namespace

HRESULT AskMergeClaim(StoreFile& store, Key folder, const std::string& holder, std::int64_t now,
                      const MergeClaimTimes& times, MergeClaim* claim, bool* lookDue) {
    *claim = {};
    if (lookDue != nullptr) *lookDue = false;
    if (!store.IsReplica()) return MAPI_E_NOT_FOUND;
    return store.WithReplicaTables([&](db::Connection& db) {
        Row row{folder, holder, {}, now, 0, {}, {}, 0};
        HRESULT hr = CollectionOf(db, folder, &row.href);
        std::vector<Row> rows;
        if (SUCCEEDED(hr)) hr = ReadRows(db, &rows, &row);
        if (FAILED(hr)) return hr;
        if (!rows.empty()) *claim = rows.front().claim;
        if (lookDue != nullptr) *lookDue = rows.empty() || Due(rows.front(), now, times);
        // A heartbeat not renewed for so long may have been taken over: look again first.
        if (claim->state == State::kHeld && now >= claim->at + times.stale) {
            claim->state = State::kUnknown;
            claim->reason = "the claim was last renewed at " + std::to_string(claim->at);
        }
        // Asked is what keeps the agent renewing: kept to a period, so that a merger asking
        // at every item writes the store once a period, not once an item.
        if (!rows.empty() && now >= rows.front().asked && now - rows.front().asked < times.period)
            return S_OK;
        return WriteRow(db, row, true);
    });
}

HRESULT CheckMergeClaim(StoreFile& store, const ReplicaAccount& account, Key folder,
                        const std::string& holder, std::int64_t now, const MergeClaimTimes& times,
                        MergeClaim* claim, const std::atomic<bool>* stop) {
    *claim = {};
    if (!store.IsReplica()) return MAPI_E_NOT_FOUND;
    Row row{folder, holder, {}, now, 0, {}, {}, 0};
    std::vector<Row> rows;
    HRESULT hr = store.WithReplicaTables([&](db::Connection& db) {
        HRESULT found = CollectionOf(db, folder, &row.href);
        return SUCCEEDED(found) ? ReadRows(db, &rows, &row) : found;
    });
    if (FAILED(hr)) return hr;
    if (!rows.empty()) row = rows.front();
    if (!rows.empty() && !Due(row, now, times)) {
        *claim = row.claim;
        return S_OK;
    }
    if (rows.empty())  // asked for now: recorded, so the agent renews it
        hr = store.WithReplicaTables([&](db::Connection& db) { return WriteRow(db, row, true); });
    Looks looks(account, stop);
    return SUCCEEDED(hr) ? Look(store, looks, row, now, times, claim) : hr;
}

HRESULT RenewMergeClaims(StoreFile& store, const ReplicaAccount& account, std::int64_t now,
                         const MergeClaimTimes& times, const std::atomic<bool>* stop) {
    if (!store.IsReplica()) return S_OK;
    std::vector<Row> rows;
    HRESULT hr = store.WithReplicaTables([&](db::Connection& db) { return ReadRows(db, &rows); });
    Looks looks(account, stop);
    for (const Row& row : rows) {
        if (FAILED(hr) || (stop != nullptr && stop->load())) break;
        if (now - row.asked >= times.stale)
            hr = Release(store, looks, row);
        else if (Due(row, now, times))
            hr = Look(store, looks, row, now, times, nullptr);
    }
    return hr;
}

}  // namespace mapi
