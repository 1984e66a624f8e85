/*
 * Makes the client's three callback interfaces callable through dispatch proxies: each proxy class
 * overrides its interface's methods by handing the matching member pointer and the unchanged
 * arguments to com::DispatchProxy's Forward. RegisterCallbackProxies builds one ProxyRegistration
 * per proxy class in a function-local static array, so the registrations are made on the first
 * call only and last until static destruction.
 */
#include "callback_proxies.h"

#include "com/marshal.h"
#include "korrel/korrel3.h"

namespace korrel {

namespace {

using namespace korrel3;
using com::BSTR;
using com::HRESULT;
using com::LONG;
using com::VARIANT_BOOL;

// Out-parameters such as ignoreEvent and result go to Forward as the caller's own pointers, so
// whatever fills them reaches the caller directly.
class KorrelExtProxy final : public com::DispatchProxy<IKorrelExt> {
  public:
    using DispatchProxy::DispatchProxy;
    HRESULT onItemResend(IItem* item, BSTR jobId, VARIANT_BOOL* ignoreEvent) override {
        return Forward(&IKorrelExt::onItemResend, item, jobId, ignoreEvent);
    }
    HRESULT onFolderReceived(IFolder* folder, BSTR tag) override {
        return Forward(&IKorrelExt::onFolderReceived, folder, tag);
    }
    HRESULT onItemAdded(IItem* item, VARIANT_BOOL* ignoreEvent) override {
        return Forward(&IKorrelExt::onItemAdded, item, ignoreEvent);
    }
    HRESULT onItemChanged(IItem* item, VARIANT_BOOL* ignoreEvent) override {
        return Forward(&IKorrelExt::onItemChanged, item, ignoreEvent);
    }
    HRESULT onItemDeleted(IItem* item, VARIANT_BOOL* ignoreEvent) override {
        return Forward(&IKorrelExt::onItemDeleted, item, ignoreEvent);
    }
    HRESULT onItemReceived(IItem* item, BSTR tag, VARIANT_BOOL* ignoreEvent) override {
        return Forward(&IKorrelExt::onItemReceived, item, tag, ignoreEvent);
    }
    HRESULT onPostprocess(BSTR itemId, BSTR storeId) override {
        return Forward(&IKorrelExt::onPostprocess, itemId, storeId);
    }
    HRESULT get_DatabasePath(BSTR* result) override {
        return Forward(&IKorrelExt::get_DatabasePath, result);
    }
    HRESULT get_ProductCode(BSTR* result) override {
        return Forward(&IKorrelExt::get_ProductCode, result);
    }
};

class KorrelRestrictProxy final : public com::DispatchProxy<IKorrelRestrict> {
  public:
    using DispatchProxy::DispatchProxy;
    // The table arrives as IDispatch and is forwarded as is; the sink's scans may reach this call.
    HRESULT RestrictTable(com::IDispatch* table) override {
        return Forward(&IKorrelRestrict::RestrictTable, table);
    }
};

class KorrelProgressProxy final : public com::DispatchProxy<IKorrelProgress> {
  public:
    using DispatchProxy::DispatchProxy;
    // Both pairs keep their argument order, so min/max and count/total must not be swapped here.
    HRESULT SetLimits(LONG min, LONG max) override {
        return Forward(&IKorrelProgress::SetLimits, min, max);
    }
    HRESULT Progress(LONG count, LONG total) override {
        return Forward(&IKorrelProgress::Progress, count, total);
    }
};

}  // namespace

// Initialising the static is thread-safe under C++11, so concurrent first calls register once; the
// void cast only marks the array as used.
void RegisterCallbackProxies() {
    // Registered on first use, for as long as the library is loaded.
    static const com::ProxyRegistration registrations[] = {
        com::ProxyRegistration::Of<KorrelExtProxy>(),
        com::ProxyRegistration::Of<KorrelRestrictProxy>(),
        com::ProxyRegistration::Of<KorrelProgressProxy>()};
    (void)registrations;
}

}  // namespace korrel
