/*
 * Implements the option objects behind IOptions and IOption. Each Option has a name fixed at
 * construction and a variant value that is only read or replaced under the option's own mutex, so
 * a notification thread can read it while the client sets it. Options keeps its Option objects in
 * a map ordered by name; its creator fills it through Add, after which clients reach the entries
 * by name, by 1-based position, by enumeration or by count. ReadBooleanOption reads one entry
 * through the public interfaces and converts its value to a boolean.
 */
#include "options.h"

#include "com/enumerator.h"

namespace korrel {

using com::E_INVALIDARG;
using com::E_POINTER;
using com::S_OK;

Option::Option(com::ServerModule& module, std::u16string name, com::Variant value)
    : ModuleCounted(module), name_(std::move(name)), value_(std::move(value)) {}

HRESULT Option::get_Name(com::BSTR* result) {
    if (result == nullptr) return E_POINTER;
    *result = com::Bstr(name_).Detach();
    return S_OK;
}

HRESULT Option::get_Value(com::VARIANT* result) {
    if (result == nullptr) return E_POINTER;
    // The lock covers the whole copy, so a concurrent put_Value cannot replace value_ while
    // VariantCopy is still reading it.
    std::lock_guard lock(mutex_);
    // VariantCopy clears its destination first, so the caller's variant must be initialised; if
    // the copy fails, the caller is left with an empty variant.
    com::VariantInit(result);
    return com::VariantCopy(result, &value_.get());
}

HRESULT Option::put_Value(com::VARIANT value) {
    com::Variant copy;
    // VariantCopyInd follows a by-reference variant, so the option stores the value itself rather
    // than a pointer into the caller's memory. The copy happens outside the lock, and on failure
    // value_ keeps its old value.
    HRESULT hr = com::VariantCopyInd(copy.ptr(), &value);
    if (com::FAILED(hr)) return hr;
    std::lock_guard lock(mutex_);
    value_ = std::move(copy);
    return S_OK;
}

com::Variant Option::value() const {
    std::lock_guard lock(mutex_);
    return value_;
}

com::ComPtr<Options> Options::ForSession(com::ServerModule& module) {
    com::ComPtr<Options> options = com::MakeObject<Options>(module);
    // The session's defaults; further entries would need to be added here, before the collection
    // is handed out.
    options->Add(u"IgnoreModificationTimeChanges", com::Variant(true));
    options->Add(u"NoListeners", com::Variant(com::LONG{0}));
    return options;
}

void Options::Add(const std::u16string& name, com::Variant value) {
    // operator[] replaces any earlier option of the same name with a new object.
    options_[name] = com::MakeObject<Option>(module_, name, std::move(value));
}

com::Variant Options::Value(const std::u16string& name) const {
    auto it = options_.find(name);
    // The map is read without a lock, which relies on the set of options being fixed once the
    // collection is handed out; only the option's value is locked.
    return it == options_.end() ? com::Variant() : it->second->value();
}

HRESULT Options::get__NewEnum(com::IUnknown** result) {
    if (result == nullptr) return E_POINTER;
    std::vector<com::Variant> items;
    // std::map iterates by name, so the enumerator yields options in the same order that get_Item
    // uses for positions.
    for (const auto& entry : options_)
        items.emplace_back(static_cast<com::IDispatch*>(entry.second.Get()));
    *result = com::MakeObject<com::VariantEnumerator>(std::move(items)).Detach();
    return S_OK;
}

// By name for a string index, else by 1-based position in name order.
HRESULT Options::get_Item(com::VARIANT index, com::VARIANT* result) {
    if (result == nullptr) return E_POINTER;
    com::VariantInit(result);
    const Option* found = nullptr;
    com::Variant key;
    // Dereferences a by-reference index, so a VT_BYREF|VT_I4 argument is handled like a plain
    // VT_I4.
    if (com::FAILED(com::VariantCopyInd(key.ptr(), &index))) return E_INVALIDARG;
    if (key.type() == com::VT_BSTR) {
        auto it = options_.find(std::u16string(com::BstrView(key.get().bstrVal)));
        if (it != options_.end()) found = it->second.Get();
    } else {
        // Any index that is not a string is converted to a 32-bit integer, so a VT_R8 of 2.0 means
        // position 2; a string never falls back to a position.
        if (com::FAILED(key.ChangeType(com::VT_I4))) return E_INVALIDARG;
        com::LONG position = key.get().lVal;
        // With the two session options, 1 gives "IgnoreModificationTimeChanges" and 2 gives
        // "NoListeners"; 0, 3 or a negative number yield E_INVALIDARG.
        if (position >= 1 && static_cast<size_t>(position) <= options_.size())
            found = std::next(options_.begin(), position - 1)->second.Get();
    }
    if (found == nullptr) return E_INVALIDARG;
    com::Variant item(static_cast<com::IDispatch*>(const_cast<Option*>(found)));
    *result = item.Detach();
    return S_OK;
}

HRESULT Options::get_Count(com::LONG* result) {
    if (result == nullptr) return E_POINTER;
    *result = static_cast<com::LONG>(options_.size());
    return S_OK;
}

HRESULT ReadBooleanOption(korrel3::IOptions* options, const char* name, bool* result) {
    com::Variant item;
    // The name is passed as a string variant, so get_Item looks it up by name; an unknown name
    // fails there.
    HRESULT hr = options->get_Item(com::Variant(name).get(), item.Put());
    com::ComPtr<korrel3::IOption> option;
    if (com::SUCCEEDED(hr)) {
        // Only dispatch or unknown entries are queried for IOption; any other variant type ends in
        // E_INVALIDARG.
        option = item.type() == com::VT_DISPATCH || item.type() == com::VT_UNKNOWN
                     ? com::QueryTo<korrel3::IOption>(item.get().punkVal)
                     : nullptr;
        if (!option) hr = E_INVALIDARG;
    }
    com::Variant value;
    if (com::SUCCEEDED(hr)) hr = option->get_Value(value.Put());
    if (com::SUCCEEDED(hr)) hr = value.ChangeType(com::VT_BOOL);
    // Once converted to VT_BOOL, the session default "NoListeners" of 0 reads as false; any
    // nonzero number reads as true.
    if (com::SUCCEEDED(hr)) *result = value.get().boolVal != com::VARIANT_FALSE;
    return hr;
}

}  // namespace korrel
