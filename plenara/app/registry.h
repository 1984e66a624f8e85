// CRegistry: the host's only way into the registry. One shared instance whose root key is
// switched as needed; values come back converted by their registry type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/host_error.h"
#include "win/registry.h"

namespace plenara {

// A value as the host sees it: text, a 32-bit integer or bytes.
using RegistryValue = std::variant<std::string, long, std::vector<std::uint8_t>>;

// Raised for failures inside GetValue and SetValue.
inline constexpr long kRegistryComponentFailure = static_cast<long>(0x80044653);
inline constexpr long kRegistryInvalidKeyName = static_cast<long>(0x80044651);

// SetValue's value types.
inline constexpr int kRegistryText = 1;
inline constexpr int kRegistryExpandText = 2;
inline constexpr int kRegistryBytes = 3;
inline constexpr int kRegistryNumber = 4;
inline constexpr int kRegistryBigEndianNumber = 5;

class CRegistry {
  public:
    explicit CRegistry(win::HKEY root = win::HKEY_CURRENT_USER) : root_(root) {}

    win::HKEY RootKey() const { return root_; }
    void SetRootKey(win::HKEY root) { root_ = root; }
    void Init(win::HKEY root) { root_ = root; }

    // The stored value converted by its type (strings without their final NUL, expandable
    // strings expanded, big-endian numbers swapped, other types as bytes), or `defaultValue`
    // when the key or the value cannot be read. Throws HostError.
    RegistryValue GetValue(std::string_view keyName, std::string_view valueName,
                           const RegistryValue& defaultValue) const;
    // Creates the key when missing and stores the value: text with a "%...%" pair as an
    // expandable string, other text as a string (empty text with length 0); bytes (3); a
    // number (4) or big-endian number (5). False for a type the value does not fit.
    // Throws HostError when the registry refuses.
    bool SetValue(std::string_view keyName, std::string_view valueName, const RegistryValue& value,
                  int valueType = kRegistryText);

  private:
    win::HKEY root_;
};

// A value as text, as the host's string conversions give it (numbers in decimal, bytes as
// their characters).
std::string ValueText(const RegistryValue& value);
// A value as a 16-bit integer as the host converts it: numbers, and text that is a decimal
// number with optional blanks around it; false otherwise (or out of range).
bool ValueInteger(const RegistryValue& value, long* number);

}  // namespace plenara
