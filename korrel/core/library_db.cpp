/*
 * Wraps the library database, reached through the Jet OLE DB provider. Open keeps one data source.
 * Each operation opens its own session from it, either directly or through LibraryStatement, which
 * prepares one command and traces failures under the operation's name. Upgrade adds the Version
 * column inside a transaction and then the deletion-history schema outside it. RecordDeletion,
 * PruneDeletedItems and RecordReceivedVersion keep deleted item IDs with UTC times and store the
 * received and written times of items.
 */
#include "library_db.h"

#include <variant>

#include "trace_log.h"
#include "win/time.h"

namespace korrel {

namespace {

// Prepares and executes one statement without parameters; the changed-row count is dropped, and a
// failed Prepare returns its code without executing.
HRESULT Run(db::oledb::Session* session, const char* sql) {
    std::unique_ptr<db::oledb::Command> command;
    HRESULT hr = session->Prepare(sql, &command);
    long changed = 0;
    return com::SUCCEEDED(hr) ? command->Execute(&changed) : hr;
}

// Each fails harmlessly when its table, column or index is there already.
constexpr const char* kHistorySchema[] = {
    "CREATE TABLE tblDeletedItem (ID TEXT(50), Deleted DATETIME)",
    "CREATE INDEX tblDeletedItem_ID ON tblDeletedItem(ID)",
    "ALTER TABLE tblItem ADD COLUMN Received DATETIME",
    "ALTER TABLE tblItem ADD COLUMN Written DATETIME",
};
// Each '?' is bound in order: an ID as text of kItemIdSize, a time as an OLE automation date (a
// double counting days).
constexpr const char* kForgetDeletion = "DELETE * FROM tblDeletedItem WHERE ID=?";
constexpr const char* kRecordDeletion = "INSERT INTO tblDeletedItem (ID, Deleted) VALUES (?, ?)";
constexpr const char* kPruneDeletions = "DELETE * FROM tblDeletedItem WHERE Deleted < ?";
constexpr const char* kRecordVersion = "UPDATE tblItem SET Received=?, Written=? WHERE ID=?";

// Runs `sql` with its parameters in order: an item ID (text) or a date.
using Parameter = std::variant<std::string, double>;
HRESULT RunWith(db::oledb::Session* session, const char* sql,
                const std::vector<Parameter>& parameters) {
    std::unique_ptr<db::oledb::Command> command;
    HRESULT hr = session->Prepare(sql, &command);
    // Parameters are bound from index 1, and binding stops at the first failure, after which
    // nothing executes.
    for (size_t i = 0; i < parameters.size() && com::SUCCEEDED(hr); ++i) {
        const int index = static_cast<int>(i) + 1;
        if (const auto* id = std::get_if<std::string>(&parameters[i]))
            hr = command->SetString(index, *id, kItemIdSize);
        else
            hr = command->SetDouble(index, std::get<double>(parameters[i]));
    }
    long changed = 0;
    return com::SUCCEEDED(hr) ? command->Execute(&changed) : hr;
}

}  // namespace

// The current UTC time as an OLE automation date, so subtracting 7.0 gives the same time a week
// earlier. A failed conversion leaves 0.
double UtcNow() {
    win::SYSTEMTIME now{};
    win::GetSystemTime(&now);
    double date = 0;
    win::SystemTimeToVariantTime(&now, &date);
    return date;
}

HRESULT RecordDeletion(db::oledb::Session* session, const std::string& id) {
    // Any earlier row of the ID is removed first, so recording the same ID twice leaves one row
    // with the newer time.
    HRESULT hr = RunWith(session, kForgetDeletion, {id});
    if (com::SUCCEEDED(hr)) hr = RunWith(session, kRecordDeletion, {id, UtcNow()});
    return hr;
}

HRESULT RecordReceivedVersion(db::oledb::Session* session, const std::string& id, double received,
                              double written) {
    // The values follow the SQL's order: received, written, then the ID for the WHERE clause.
    return RunWith(session, kRecordVersion, {received, written, id});
}

HRESULT LibraryDatabase::Open(const std::string& databasePath) {
    std::string init = "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=\"" + databasePath + "\"";
    std::string description;
    std::shared_ptr<db::oledb::DataSource> source;
    HRESULT hr = db::oledb::DataSource::Open(init, &source, &description);
    if (com::FAILED(hr)) {
        TraceFailure("CSession2::OpenDataSource", 3, hr);
        return hr;
    }
    // path_ and source_ change only on success, so a failed Open keeps any earlier data source.
    path_ = databasePath;
    source_ = std::move(source);
    return com::S_OK;
}

HRESULT LibraryDatabase::OpenSession(std::unique_ptr<db::oledb::Session>* session) const {
    // kNoDataSource is returned until Open has succeeded.
    return source_ ? source_->OpenSession(session) : kNoDataSource;
}

HRESULT LibraryDatabase::Upgrade() const {
    if (!source_) return kNoDataSource;
    std::unique_ptr<db::oledb::Session> session;
    HRESULT hr = source_->OpenSession(&session);
    if (com::FAILED(hr)) {
        TraceFailure("CSession2::UpgradeDB", 2, hr);
        return hr;
    }
    hr = session->StartTransaction(db::oledb::ISOLATIONLEVEL_READCOMMITTED);
    // Without a transaction the upgrade is skipped and still reported as success.
    if (com::FAILED(hr)) return com::S_OK;
    hr = Run(session.get(), "ALTER TABLE tblItem ADD COLUMN Version NUMBER");
    // Only a column added just now makes the existing rows version 2.0.
    if (hr == com::S_OK)
        hr = Run(session.get(), "UPDATE tblItem SET Version=2.0 WHERE Version IS NULL;");
    // A failed ALTER, as when the column exists already, aborts the transaction; otherwise it is
    // committed.
    if (com::FAILED(hr))
        session->Abort();
    else
        session->Commit();
    // Results are ignored, and Upgrade reports S_OK even when the Version step failed.
    for (const char* sql : kHistorySchema)
        Run(session.get(), sql);
    return com::S_OK;
}

HRESULT LibraryDatabase::PruneDeletedItems(double days) const {
    LibraryStatement prune(*this, "CSession2::PruneDeletedItems");
    HRESULT hr = prune.Prepare(kPruneDeletions);
    // With days 30 the bound date is 30 days before now, so rows deleted before then are removed.
    if (com::SUCCEEDED(hr)) hr = prune.command().SetDouble(1, UtcNow() - days);
    if (com::SUCCEEDED(hr)) hr = prune.Execute();
    // Success codes other than S_OK become S_OK.
    return com::FAILED(hr) ? hr : com::S_OK;
}

HRESULT LibraryStatement::Prepare(std::string_view sql) {
    // Failures are traced as steps 1 and 2 of the operation here, and as step 3 in Execute.
    HRESULT hr = database_.OpenSession(&session_);
    if (com::FAILED(hr)) return TraceFailure(operation_, 1, hr);
    hr = session_->Prepare(sql, &command_);
    if (com::FAILED(hr)) return TraceFailure(operation_, 2, hr);
    return com::S_OK;
}

HRESULT LibraryStatement::Execute(long* changed, std::unique_ptr<db::oledb::Rowset>* rows) {
    // Execute before a successful Prepare gives E_UNEXPECTED.
    if (!command_) return com::E_UNEXPECTED;
    long ignored = 0;
    HRESULT hr = command_->Execute(changed ? changed : &ignored, rows);
    if (com::FAILED(hr)) return TraceFailure(operation_, 3, hr);
    // A success code is passed through unchanged, unlike in PruneDeletedItems, which turns it into
    // S_OK.
    return hr;
}

}  // namespace korrel
