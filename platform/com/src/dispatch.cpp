/*
 * Calls a member of an IDispatch object by name. It looks up the member's DISPID, then invokes it
 * with the arguments reversed into the order Invoke expects. When setting a property, it also
 * names the property-put argument.
 */
#include "com/dispatch.h"

#include "com/errorinfo.h"

namespace com {

HRESULT InvokeByName(IDispatch* object, std::u16string_view name, WORD flags,
                     std::vector<Variant>& args, VARIANT* result, EXCEPINFO* exception) {
    if (object == nullptr) return E_POINTER;
    std::u16string text(name);
    LPCOLESTR names[] = {text.c_str()};
    DISPID id = DISPID_UNKNOWN;
    HRESULT found = object->GetIDsOfNames(GUID_NULL, names, 1, 0, &id);
    // A call that did not reach the object (it has gone) keeps its own result and words.
    if (found == RPC_E_DISCONNECTED || found == RPC_E_TIMEOUT || found == RPC_E_SERVERFAULT)
        return found;
    if (FAILED(found))
        return ReportError(u"", u"The object has no member \"" + text + u"\".", IDispatch::kIid,
                           DISP_E_MEMBERNOTFOUND);
    // Invoke takes arguments last-first, so args[0] ends up at the end of rgvarg.
    std::vector<VARIANT> reversed;
    for (auto it = args.rbegin(); it != args.rend(); ++it)
        reversed.push_back(*it->ptr());  // borrowed
    DISPID putId = DISPID_PROPERTYPUT;
    bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
    // A property put passes its value as the one named argument, DISPID_PROPERTYPUT.
    DISPPARAMS params{reversed.data(), put ? &putId : nullptr, static_cast<UINT>(reversed.size()),
                      put ? 1u : 0u};
    UINT argumentError = 0;
    return object->Invoke(id, GUID_NULL, 0, flags, &params, result, exception, &argumentError);
}

}  // namespace com
