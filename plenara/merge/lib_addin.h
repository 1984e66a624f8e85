// CLibAddin: the host's answer to the sharing library's callbacks (IKorrelExt). Every item
// event is answered with ignoreEvent TRUE, set before anything else; a changed item found by
// synchronisation goes to the library-driven engine, a deleted item to the store-event
// engine's deletion; the library learns where its database lies and which product it serves.
//
// cIgnoredItem: a public data class of the host (four properties, no methods) that nothing in
// the program makes or reads.
//
// Both live on the user-interface thread (the host's single-threaded apartment): the library
// reaches CLibAddin through the global interface table, so its calls arrive there.
#pragma once

#include <functional>
#include <string>

#include "korrel/dispatch_tables.h"

namespace plenara {

struct Host;

struct LibAddinLinks {
    // MyDir + user name + profile name + "korrel.mdb".
    std::function<std::string()> databasePath;
    // oPlenaraEx.ModifiedItem; throws HostError (91) while there is no such engine.
    std::function<void(korrel3::IItem* item)> modifiedItem;
    // A fresh store-event engine's OnDeleteItem(item EntryID, folder EntryID, StoreID).
    std::function<void(const std::string& entryId, const std::string& folderId,
                       const std::string& storeId)>
        deleteItem;
};

inline constexpr char kProductCode[] = "Plenara";

class CLibAddin final : public com::ComObject<CLibAddin, korrel3::Dual<korrel3::IKorrelExt>> {
  public:
    CLibAddin(Host& host, LibAddinLinks links) : host_(host), links_(std::move(links)) {}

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
    Host& host_;
    const LibAddinLinks links_;
};

// The fields of cIgnoredItem, in their order.
struct cIgnoredItem {
    std::string EntryID;
    std::string StoreID;
    short IgnoreCount = 0;
    std::string Info;
};

}  // namespace plenara
