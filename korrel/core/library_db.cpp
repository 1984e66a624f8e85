#include "library_db.h"

#include "trace_log.h"

namespace korrel {

namespace {

HRESULT Run(db::oledb::Session* session, const char* sql) {
    std::unique_ptr<db::oledb::Command> command;
    HRESULT hr = session->Prepare(sql, &command);
    long changed = 0;
    return com::SUCCEEDED(hr) ? command->Execute(&changed) : hr;
}

}  // namespace

HRESULT LibraryDatabase::Open(const std::string& databasePath) {
    std::string init = "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=\"" + databasePath + "\"";
    std::string description;
    std::shared_ptr<db::oledb::DataSource> source;
    HRESULT hr = db::oledb::DataSource::Open(init, &source, &description);
    if (com::FAILED(hr)) {
        TraceFailure("CSession2::OpenDataSource", 3, hr);
        return hr;
    }
    path_ = databasePath;
    source_ = std::move(source);
    return com::S_OK;
}

HRESULT LibraryDatabase::OpenSession(std::unique_ptr<db::oledb::Session>* session) const {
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
    if (com::FAILED(hr)) return com::S_OK;
    hr = Run(session.get(), "ALTER TABLE tblItem ADD COLUMN Version NUMBER");
    // Only a column added just now makes the existing rows version 2.0.
    if (hr == com::S_OK)
        hr = Run(session.get(), "UPDATE tblItem SET Version=2.0 WHERE Version IS NULL;");
    if (com::FAILED(hr))
        session->Abort();
    else
        session->Commit();
    return com::S_OK;
}

HRESULT LibraryStatement::Prepare(std::string_view sql) {
    HRESULT hr = database_.OpenSession(&session_);
    if (com::FAILED(hr)) return TraceFailure(operation_, 1, hr);
    hr = session_->Prepare(sql, &command_);
    if (com::FAILED(hr)) return TraceFailure(operation_, 2, hr);
    return com::S_OK;
}

HRESULT LibraryStatement::Execute(long* changed, std::unique_ptr<db::oledb::Rowset>* rows) {
    if (!command_) return com::E_UNEXPECTED;
    long ignored = 0;
    HRESULT hr = command_->Execute(changed ? changed : &ignored, rows);
    if (com::FAILED(hr)) return TraceFailure(operation_, 3, hr);
    return hr;
}

}  // namespace korrel
