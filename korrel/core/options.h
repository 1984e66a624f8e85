// Options: named values a client reads and sets through IOptions/IOption and the library
// reads where it decides something (the session's "NoListeners", a folder's
// "UpdateReadStatus"). A collection keeps its options ordered by name.
//
// Thread use: options are read by notification threads while the client sets them, so each
// Option guards its value with its own mutex; the collection's set of options is fixed once
// it is filled (filled by its creator before it is handed out).
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "com/variant.h"
#include "korrel/dispatch_tables.h"

namespace korrel {

using com::HRESULT;

class Option final : public com::ComObject<Option, korrel3::Dual<korrel3::IOption>>,
                     com::ModuleCounted {
  public:
    explicit Option(com::ServerModule& module, std::u16string name = {}, com::Variant value = {});

    HRESULT get_Name(com::BSTR* result) override;
    HRESULT get_Value(com::VARIANT* result) override;
    HRESULT put_Value(com::VARIANT value) override;

    com::Variant value() const;

  private:
    const std::u16string name_;
    mutable std::mutex mutex_;  // guards value_
    com::Variant value_;
};

class Options final : public com::ComObject<Options, korrel3::Dual<korrel3::IOptions>>,
                      com::ModuleCounted {
  public:
    explicit Options(com::ServerModule& module) : ModuleCounted(module), module_(module) {}

    // The session's collection: "IgnoreModificationTimeChanges" TRUE, "NoListeners" 0.
    static com::ComPtr<Options> ForSession(com::ServerModule& module);

    // Before the collection is handed out.
    void Add(const std::u16string& name, com::Variant value);
    // The current value of an option; an empty variant when there is no such option.
    com::Variant Value(const std::u16string& name) const;

    HRESULT get__NewEnum(com::IUnknown** result) override;
    HRESULT get_Item(com::VARIANT index, com::VARIANT* result) override;
    HRESULT get_Count(com::LONG* result) override;

  private:
    com::ServerModule& module_;
    std::map<std::u16string, com::ComPtr<Option>> options_;
};

// An option of a collection read as a boolean: the entry must be an IOption object (else
// E_INVALIDARG) whose value converts to a boolean; any other failure is returned as it is.
HRESULT ReadBooleanOption(korrel3::IOptions* options, const char* name, bool* result);

}  // namespace korrel
