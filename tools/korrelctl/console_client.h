// The client side of korrelctl: an IKorrelExt that answers the library's questions from the
// command line (database path, product code) and prints one line per callback.
#pragma once

#include <cstdio>
#include <string>

#include "korrel/dispatch_tables.h"

namespace korrelctl {

struct ClientSettings {
    std::string databasePath;
    std::string productCode = "korrelctl";
    bool ignoreEvents = false;  // the answer to every ignoreEvent
    std::FILE* out = stdout;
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

}  // namespace korrelctl
