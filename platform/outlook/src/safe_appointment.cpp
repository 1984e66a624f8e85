// SafeAppointmentItem ("Redemption.SafeAppointmentItem"): copies an appointment onto another.
#include "safe_appointment.h"

namespace rdo {

using namespace mapi;

namespace {

// The IMessage behind an RDO item.
HRESULT MessageOf(IDispatch* item, ComPtr<IMessage>* message) {
    ComPtr<IRDOMail> mail = com::QueryTo<IRDOMail>(item);
    ComPtr<IUnknown> object;
    HRESULT hr = mail ? mail->get_MAPIOBJECT(object.Put()) : E_NOINTERFACE;
    if (SUCCEEDED(hr)) *message = com::QueryTo<IMessage>(object.Get());
    return SUCCEEDED(hr) && !*message ? E_NOINTERFACE : hr;
}

}  // namespace

SafeAppointmentItem::SafeAppointmentItem(com::ServerModule& module) : ModuleCounted(module) {}

HRESULT SafeAppointmentItem::get_Item(IDispatch** item) {
    return item_.CopyTo(item);
}

HRESULT SafeAppointmentItem::put_Item(IDispatch* item) {
    item_ = item;
    return S_OK;
}

// Every property of the source, named ones under the target store's ids for their names,
// with the recipients and attachments (the target's own are replaced).
HRESULT SafeAppointmentItem::CopyTo(IDispatch* target) {
    if (!item_) return Fail(E_UNEXPECTED, u"No item to copy from");
    if (target == nullptr) return E_POINTER;
    ComPtr<IMessage> source, destination;
    HRESULT hr = MessageOf(item_.Get(), &source);
    if (SUCCEEDED(hr)) hr = MessageOf(target, &destination);
    if (FAILED(hr)) return Fail(hr, u"Source and target must be items");
    hr = source->CopyTo(0, nullptr, nullptr, 0, nullptr, &com::IidOf<IMessage>(), destination.Get(),
                        0, nullptr);
    return FAILED(hr) ? Fail(hr, u"The item could not be copied") : S_OK;
}

}  // namespace rdo
