/*
 * Implements the two objects: SetTable keeps the IMAPITable of a given object, get_RawTable hands
 * it back as IUnknown, and MDBImport offers error info only for IMDBImport.
 */
#include "items_col.h"

namespace korrel {

com::HRESULT ItemsCol::SetTable(com::IUnknown* table) {
    if (table == nullptr) return com::E_POINTER;
    return table->QueryInterface(mapi::IMAPITable::kIid, table_.PutVoid());
}

com::HRESULT ItemsCol::get_RawTable(com::IUnknown** result) {
    if (result == nullptr) return com::E_POINTER;
    *result = nullptr;
    // Before a successful SetTable there is nothing to return, and the caller gets E_POINTER
    // rather than a null success.
    if (!table_) return com::E_POINTER;
    return table_->QueryInterface(com::IUnknown::kIid, reinterpret_cast<void**>(result));
}

com::HRESULT MDBImport::InterfaceSupportsErrorInfo(com::REFIID iid) {
    return iid == korrel3::IMDBImport::kIid ? com::S_OK : com::S_FALSE;
}

}  // namespace korrel
