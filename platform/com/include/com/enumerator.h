// An enumerator (IEnumXxx) over a snapshot of items taken when it was made. `HandOut` fills
// one out-parameter from a stored item, taking the references or copies the caller will own.
#pragma once

#include <algorithm>
#include <utility>
#include <vector>

#include "com/unknown.h"
#include "com/variant.h"

namespace com {

template <class Interface, class Item, class Stored, HRESULT (*HandOut)(const Stored&, Item*)>
class SnapshotEnumerator final
    : public ComObject<SnapshotEnumerator<Interface, Item, Stored, HandOut>, Interface> {
  public:
    explicit SnapshotEnumerator(std::vector<Stored> items, size_t next = 0)
        : items_(std::move(items)), next_(next) {}

    HRESULT Next(ULONG count, Item* out, ULONG* fetched) override {
        if (out == nullptr || (count > 1 && fetched == nullptr)) return E_POINTER;
        ULONG given = 0;
        for (; given < count && next_ < items_.size(); ++given, ++next_) {
            HRESULT hr = HandOut(items_[next_], &out[given]);
            if (FAILED(hr)) return hr;
        }
        if (fetched) *fetched = given;
        return given == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG count) override {
        next_ = std::min(items_.size(), next_ + count);
        return next_ < items_.size() ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        next_ = 0;
        return S_OK;
    }
    HRESULT Clone(Interface** copy) override {
        if (copy == nullptr) return E_POINTER;
        *copy = MakeObject<SnapshotEnumerator>(items_, next_).Detach();
        return S_OK;
    }

  private:
    const std::vector<Stored> items_;  // the snapshot; used by one caller at a time
    size_t next_;
};

// IEnumVARIANT over copies of variants (the items of a collection's _NewEnum).
inline HRESULT HandOutVariantCopy(const Variant& stored, VARIANT* out) {
    VariantInit(out);
    return VariantCopy(out, &stored.get());
}
using VariantEnumerator =
    SnapshotEnumerator<IEnumVARIANT, VARIANT, Variant, &HandOutVariantCopy>;

}  // namespace com
