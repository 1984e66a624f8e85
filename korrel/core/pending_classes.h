// Classes whose behaviour arrives with the folder, storage-file and notification code: they
// exist (class factories, dispatch by name) and every member answers E_NOTIMPL until then,
// except that the empty folder collection finds no folder.
#pragma once

#include "korrel/dispatch_tables.h"
#include "mapi/mapiinterfaces.h"

namespace korrel {

using com::BSTR;
using com::HRESULT;
using com::IUnknown;
using com::LONG;
using com::SAFEARRAY;
using com::ULONG;
using com::VARIANT;
using com::VARIANT_BOOL;
using namespace korrel3;

inline constexpr HRESULT kPending = com::E_NOTIMPL;

class Folders final : public com::ComObject<Folders, Dual<IFolders>>, com::ModuleCounted {
  public:
    explicit Folders(com::ServerModule& module) : ModuleCounted(module) {}
    HRESULT get__NewEnum(IUnknown**) override { return kPending; }
    HRESULT get_Item(VARIANT, VARIANT*) override { return kPending; }
    HRESULT get_Count(LONG*) override { return kPending; }
    HRESULT Add(BSTR, BSTR, VARIANT, VARIANT, IFolder**) override { return kPending; }
    HRESULT Remove(VARIANT) override { return kPending; }
    // No folder is shared yet, so none is found.
    HRESULT Find(VARIANT, VARIANT, VARIANT, IFolder** result) override {
        if (result) *result = nullptr;
        return com::DISP_E_MEMBERNOTFOUND;
    }
};

class Folder final : public com::ComObject<Folder, Dual<IFolder>>, com::ModuleCounted {
  public:
    explicit Folder(com::ServerModule& module) : ModuleCounted(module) {}
    HRESULT get_EntryID(BSTR*) override { return kPending; }
    HRESULT put_EntryID(BSTR) override { return kPending; }
    HRESULT get_Raw(IUnknown**) override { return kPending; }
    HRESULT get_CustomInfo(BSTR*) override { return kPending; }
    HRESULT put_CustomInfo(BSTR) override { return kPending; }
    HRESULT Resend(BSTR, VARIANT, VARIANT, VARIANT) override { return kPending; }
    HRESULT get_StoreID(BSTR*) override { return kPending; }
    HRESULT put_StoreID(BSTR) override { return kPending; }
    HRESULT Send(VARIANT) override { return kPending; }
    HRESULT get_ID(BSTR*) override { return kPending; }
    HRESULT put_ID(BSTR) override { return kPending; }
    HRESULT Validate() override { return kPending; }
    HRESULT CreateItem(VARIANT, VARIANT, IItem**) override { return kPending; }
    HRESULT get_IgnoreEvents(VARIANT_BOOL*) override { return kPending; }
    HRESULT put_IgnoreEvents(VARIANT_BOOL) override { return kPending; }
    HRESULT get_Options(IOptions**) override { return kPending; }
    HRESULT OpenStore(ULONG, IUnknown**) override { return kPending; }
    HRESULT ResendEx(BSTR, IKorrelRestrict*, VARIANT, VARIANT, VARIANT) override {
        return kPending;
    }
    HRESULT get_Restriction(IKorrelRestrict**) override { return kPending; }
    HRESULT put_Restriction(IKorrelRestrict*) override { return kPending; }
};

class AdviseSink final
    : public com::ComObject<AdviseSink, Dual<IMyAdviseSink>, mapi::IMAPIAdviseSink>,
      com::ModuleCounted {
  public:
    explicit AdviseSink(com::ServerModule& module) : ModuleCounted(module) {}
    ULONG OnNotify(ULONG, mapi::NOTIFICATION*) override { return 0; }
};

}  // namespace korrel
