/*
 * Answers the sharing library's callbacks. Every item event first sets ignoreEvent, if the library
 * passed a place for it. Items reported by a resend go to links_.modifiedItem, and deletions go to
 * links_.deleteItem. The two properties report the database path and the product code. Failures
 * never reach the library: every method returns S_OK, except that the two properties return
 * E_POINTER for a null out-pointer.
 */
#include "merge/lib_addin.h"

#include "app/host.h"
#include "app/host_error.h"
#include "com/bstr.h"

namespace plenara {

namespace {

// A null out-pointer is tolerated, so the library may leave the answer out.
void Ignore(com::VARIANT_BOOL* ignoreEvent) {
    if (ignoreEvent) *ignoreEvent = com::VARIANT_TRUE;
}

}  // namespace

com::HRESULT CLibAddin::onItemResend(korrel3::IItem* item, com::BSTR, com::VARIANT_BOOL* ignoreEvent) {
    Ignore(ignoreEvent);
    try {
        if (!links_.modifiedItem)
            throw HostError(ErrorInfo{91, "Object variable or With block variable not set",
                                      "Plenara", 20});
        links_.modifiedItem(item);
    } catch (const std::exception& error) {
        host_.LogException(error, "CLibAddin_IKorrelExt_onItemResend()", 20, LineComment(20));
    }
    return com::S_OK;
}

com::HRESULT CLibAddin::onFolderReceived(korrel3::IFolder*, com::BSTR) {
    return com::S_OK;
}

com::HRESULT CLibAddin::onItemAdded(korrel3::IItem*, com::VARIANT_BOOL* ignoreEvent) {
    Ignore(ignoreEvent);
    return com::S_OK;
}

com::HRESULT CLibAddin::onItemChanged(korrel3::IItem*, com::VARIANT_BOOL* ignoreEvent) {
    Ignore(ignoreEvent);
    return com::S_OK;
}

// Every error is ignored: an item the merge database does not know changes nothing.
com::HRESULT CLibAddin::onItemDeleted(korrel3::IItem* item, com::VARIANT_BOOL* ignoreEvent) {
    Ignore(ignoreEvent);
    // Without a deletion link there is nowhere to send the item, and the library still gets S_OK.
    if (item == nullptr || !links_.deleteItem) return com::S_OK;
    com::Bstr entryId, folderId, storeId;
    com::ComPtr<korrel3::IFolder> folder;
    // The deletion link needs all three identifiers, so if any one of them cannot be read, the
    // event ends quietly.
    if (com::FAILED(item->get_EntryID(entryId.Put())) ||
        com::FAILED(item->get_Folder(folder.Put())) || !folder ||
        com::FAILED(folder->get_EntryID(folderId.Put())) ||
        com::FAILED(folder->get_StoreID(storeId.Put())))
        return com::S_OK;
    try {
        links_.deleteItem(entryId.utf8(), folderId.utf8(), storeId.utf8());
    } catch (const std::exception&) {
    }
    return com::S_OK;
}

com::HRESULT CLibAddin::onItemReceived(korrel3::IItem*, com::BSTR, com::VARIANT_BOOL* ignoreEvent) {
    Ignore(ignoreEvent);
    return com::S_OK;
}

com::HRESULT CLibAddin::onPostprocess(com::BSTR, com::BSTR) {
    return com::S_OK;
}

com::HRESULT CLibAddin::get_DatabasePath(com::BSTR* result) {
    if (result == nullptr) return com::E_POINTER;
    *result = com::Bstr(links_.databasePath ? links_.databasePath() : std::string()).Detach();
    return com::S_OK;
}

com::HRESULT CLibAddin::get_ProductCode(com::BSTR* result) {
    if (result == nullptr) return com::E_POINTER;
    *result = com::Bstr(kProductCode).Detach();
    return com::S_OK;
}

}  // namespace plenara
