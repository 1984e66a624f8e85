// The client side of korrelctl: an IKorrelExt that answers the library's questions from the
// command line (database path, product code) and prints one line per callback.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "korrel/dispatch_tables.h"
#include "late_arrivals.h"

namespace korrelctl {

// An item's Action in words: "added", "modified", "deleted" or "none".
const char* ActionName(korrel3::kr_Action action);

// What a receive prints and counts: one line per folder and item received, one per item
// declined as older than what this mailbox has (with the reason), and the items the library
// wrote. The callbacks arrive on korrelctl's thread (the client object lives in its
// apartment); the counters are atomic all the same, as a callback may come on any thread.
class ReceiveReport {
  public:
    explicit ReceiveReport(std::FILE* out = stdout) : out_(out) {}
    // Set before the first package is handed over; kept until the report goes.
    void JudgeWith(std::unique_ptr<LateArrivals> arrivals) { arrivals_ = std::move(arrivals); }
    void Folder(korrel3::IFolder* folder);
    // Prints the item; true when it is to be declined (the line says why).
    bool Item(korrel3::IItem* item);
    void Written() { ++written_; }
    long folders() const { return folders_; }
    long items() const { return items_; }
    long written() const { return written_; }
    long deletions() const { return deletions_; }  // items that came as deletions
    long declined() const { return declined_; }
    // Whether the library handed over the item `id` (applied or declined).
    bool Received(const std::string& id) const;

  private:
    std::FILE* const out_;
    std::unique_ptr<LateArrivals> arrivals_;
    std::atomic<long> folders_{0}, items_{0}, written_{0}, deletions_{0}, declined_{0};
    mutable std::mutex mutex_;  // guards receivedIds_: callbacks may come on any thread
    std::set<std::string> receivedIds_;
};

struct ClientSettings {
    std::string databasePath;
    std::string productCode = "korrelctl";
    bool ignoreEvents = false;  // the answer to every ignoreEvent (but onItemReceived's in
                                // receive mode: TRUE only for an item the report declines)
    std::FILE* out = stdout;
    // One line per resent item (onItemResend): with --verbose, and for watch and poll; send
    // and share show their progress instead.
    bool itemLines = false;
    ReceiveReport* receive = nullptr;  // receive mode: received folders and items go here
};

class ConsoleClient final
    : public com::ComObject<ConsoleClient, korrel3::Dual<korrel3::IKorrelExt>> {
  public:
    explicit ConsoleClient(ClientSettings settings) : settings_(std::move(settings)) {}

    com::HRESULT onItemResend(korrel3::IItem* item, com::BSTR jobId,
                              com::VARIANT_BOOL* ignoreEvent) override;
    com::HRESULT onFolderReceived(korrel3::IFolder* folder, com::BSTR tag) override;
    com::HRESULT onItemAdded(korrel3::IItem* item, com::VARIANT_BOOL* ignoreEvent) override;
    com::HRESULT onItemChanged(korrel3::IItem* item, com::VARIANT_BOOL* ignoreEvent) override;
    com::HRESULT onItemDeleted(korrel3::IItem* item, com::VARIANT_BOOL* ignoreEvent) override;
    com::HRESULT onItemReceived(korrel3::IItem* item, com::BSTR tag,
                                com::VARIANT_BOOL* ignoreEvent) override;
    com::HRESULT onPostprocess(com::BSTR itemId, com::BSTR storeId) override;
    com::HRESULT get_DatabasePath(com::BSTR* result) override;
    com::HRESULT get_ProductCode(com::BSTR* result) override;

  private:
    com::HRESULT ItemEvent(const char* name, korrel3::IItem* item, const std::string& detail,
                           com::VARIANT_BOOL* ignoreEvent);

    const ClientSettings settings_;  // fixed; callbacks may come on any thread
};

// Serves the apartment (the library's calls to the client object arrive there) until `done`
// says so, looking every tenth of a second.
void ServeApartmentUntil(const std::function<bool()>& done);

// SIGINT and SIGTERM set a flag instead of ending korrelctl, so that a waiting command can
// end its job in order; Interrupted() reads the flag.
void CatchInterrupts();
bool Interrupted();

}  // namespace korrelctl
