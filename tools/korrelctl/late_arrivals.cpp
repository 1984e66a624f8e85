#include "late_arrivals.h"

#include <cstdio>

#include "win/time.h"

namespace korrelctl {

namespace {

using com::HRESULT;
using com::S_OK;

constexpr com::LONG kLastModificationTime = 0x30080040;  // PR_LAST_MODIFICATION_TIME
constexpr size_t kIdSize = 49;                           // tblItem.ID, tblDeletedItem.ID

// An item's message time, when it has a message with one.
std::optional<double> ModificationTime(korrel3::IItem* item) {
    com::Variant time;
    if (item == nullptr ||
        com::FAILED(item->GetProperty(com::Variant(kLastModificationTime).get(), time.Put())) ||
        time.type() != com::VT_DATE)
        return std::nullopt;
    return time.get().date;
}

}  // namespace

HRESULT LateArrivals::Open(korrel3::ISession2* session, const std::string& databasePath,
                           std::unique_ptr<LateArrivals>* opened) {
    auto arrivals = std::make_unique<LateArrivals>();
    arrivals->session_ = session;
    HRESULT hr = OpenLibraryDatabase(databasePath, &arrivals->source_, &arrivals->database_);
    if (com::SUCCEEDED(hr)) *opened = std::move(arrivals);
    return hr;
}

HRESULT OpenLibraryDatabase(const std::string& path, std::shared_ptr<db::oledb::DataSource>* source,
                            std::unique_ptr<db::oledb::Session>* session) {
    std::string description;
    HRESULT hr = db::oledb::DataSource::Open(
        "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=\"" + path + "\"", source, &description);
    return com::FAILED(hr) ? hr : (*source)->OpenSession(session);
}

std::optional<std::string> LateArrivals::Judge(korrel3::IItem* item) const {
    korrel3::kr_Action action = korrel3::kr_ac_NoAction;
    com::Bstr id;
    if (com::FAILED(item->get_Action(&action)) || action == korrel3::kr_ac_Deleted ||
        com::FAILED(item->get_ID(id.Put())))
        return std::nullopt;
    // The received version's time, as its sender's store gave it.
    const std::optional<double> received = ModificationTime(item);
    if (!received) return std::nullopt;
    if (const std::optional<double> deleted = DeletedAt(id.utf8()); deleted && *deleted > *received)
        return "deleted here on " + UtcText(*deleted);
    const std::optional<double> local = LocalVersion(id.utf8());
    if (local && *received < *local) return std::string("older than the local copy");
    return std::nullopt;
}

// The time of the version the local copy holds: the received version's that the library
// last wrote, while the local message is unchanged since; else the local message's own.
std::optional<double> LateArrivals::LocalVersion(const std::string& id) const {
    com::ComPtr<korrel3::IItem> local;
    if (com::FAILED(session_->GetItemFromID(com::Variant(id.c_str()).get(),
                                            com::Variant::Missing().get(),
                                            com::Variant::Missing().get(), local.Put())))
        return std::nullopt;  // no local copy
    const std::optional<double> modified = ModificationTime(local.Get());
    if (!modified) return std::nullopt;  // its message is gone
    const Versions recorded = RecordedVersions(id);
    if (recorded.received && recorded.written && *recorded.written == *modified)
        return recorded.received;
    return modified;
}

std::unique_ptr<db::oledb::Rowset> LateArrivals::RowFor(const char* sql,
                                                       const std::string& id) const {
    std::unique_ptr<db::oledb::Command> select;
    std::unique_ptr<db::oledb::Rowset> rows;
    long ignored = 0;
    HRESULT hr = database_->Prepare(sql, &select);
    if (com::SUCCEEDED(hr)) hr = select->SetString(1, id, kIdSize);
    if (com::SUCCEEDED(hr)) hr = select->Execute(&ignored, &rows);
    if (com::FAILED(hr) || rows->MoveNext() != S_OK) return nullptr;
    return rows;
}

std::optional<double> LateArrivals::DeletedAt(const std::string& id) const {
    const auto rows = RowFor("SELECT Deleted FROM tblDeletedItem WHERE ID=?", id);
    if (!rows) return std::nullopt;
    double deleted = 0;
    bool isNull = false;
    if (com::FAILED(rows->GetDouble(0, &deleted, &isNull)) || isNull) return std::nullopt;
    return deleted;
}

LateArrivals::Versions LateArrivals::RecordedVersions(const std::string& id) const {
    const auto rows = RowFor("SELECT Received, Written FROM tblItem WHERE ID=?", id);
    Versions versions;
    if (!rows) return versions;
    for (int column = 0; column < 2; ++column) {
        double date = 0;
        bool isNull = true;
        if (com::SUCCEEDED(rows->GetDouble(column, &date, &isNull)) && !isNull)
            (column == 0 ? versions.received : versions.written) = date;
    }
    return versions;
}

std::string UtcText(double date) {
    win::SYSTEMTIME time{};
    if (!win::VariantTimeToSystemTime(date, &time)) return "?";
    char text[40];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u UTC", time.wYear, time.wMonth,
                  time.wDay, time.wHour, time.wMinute, time.wSecond);
    return text;
}

}  // namespace korrelctl
