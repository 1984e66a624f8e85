/*
 * Reads and writes registry values under a root key that the caller can switch, and converts
 * between the stored types and RegistryValue. GetValue falls back to the caller's default when the
 * key or value cannot be read, but SetValue raises when the registry refuses. ValueText and
 * ValueInteger turn a value back into the text or the 16-bit number that the settings expect.
 * Errors carry the program's short name plus ".CRegistry" as their source.
 */
#include "app/registry.h"

#include <errno.h>

#include <charconv>
#include <cstring>

namespace plenara {
namespace {

using win::DWORD;

// The GNU name of the running program starts the source text, so the reporter sees which program
// raised the error.
[[noreturn]] void Raise(long number, const char* description) {
    throw HostError(ErrorInfo{number, description,
                              std::string(program_invocation_short_name) + ".CRegistry", 0});
}

void CheckKeyName(std::string_view keyName) {
    // Checked before the registry is touched, so an empty key name raises even when a default
    // value was given.
    if (keyName.empty()) Raise(kRegistryInvalidKeyName, "Invalid KeyName value");
}

[[noreturn]] void RaiseFailure() {
    Raise(kRegistryComponentFailure, "CRegistry component failure");
}

std::uint32_t Swap32(std::uint32_t value) {
    // Reverses the byte order: 0x11223344 becomes 0x44332211.
    return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}

std::uint32_t Read32(const std::vector<std::uint8_t>& data) {
    std::uint32_t value = 0;
    // Copies at most 4 bytes; shorter data fills only the first bytes and leaves the rest zero,
    // and no data gives 0.
    std::memcpy(&value, data.data(), std::min<size_t>(data.size(), 4));
    return value;
}

// A string value's text: the stored length minus the terminating NUL.
std::string StoredText(const std::vector<std::uint8_t>& data) {
    size_t length = data.size();
    // Drops only one final NUL: {'a','b',0} gives "ab". The inner NULs that separate a
    // multi-string's entries stay in the text.
    if (length > 0 && data[length - 1] == 0) --length;
    return std::string(reinterpret_cast<const char*>(data.data()), length);
}

// True for a pair of '%' signs, such as "%APPDATA%/x"; false for a single one, such as "50%".
bool HasPercentPair(std::string_view text) {
    size_t first = text.find('%');
    return first != std::string_view::npos && text.find('%', first + 1) != std::string_view::npos;
}

}  // namespace

RegistryValue CRegistry::GetValue(std::string_view keyName, std::string_view valueName,
                                  const RegistryValue& defaultValue) const {
    CheckKeyName(keyName);
    win::RegKey key;
    // Opened for reading only; a missing key gives the default instead of an error.
    if (key.Open(root_, keyName, win::KEY_QUERY_VALUE) != win::ERROR_SUCCESS) return defaultValue;
    DWORD type = 0;
    std::vector<std::uint8_t> data;
    if (key.QueryValue(valueName, &type, &data) != win::ERROR_SUCCESS) return defaultValue;
    switch (type) {
        case win::REG_SZ:
        case win::REG_MULTI_SZ:
            return StoredText(data);
        case win::REG_EXPAND_SZ:
            return win::ExpandEnvironmentStrings(StoredText(data));
        case win::REG_DWORD:
            // Read as a signed 32-bit value, so a stored 0xFFFFFFFF comes back as -1.
            return static_cast<long>(static_cast<std::int32_t>(Read32(data)));
        case win::REG_DWORD_BIG_ENDIAN:
            return static_cast<long>(static_cast<std::int32_t>(Swap32(Read32(data))));
        default:
            // Binary data, and any other type, comes back unchanged as bytes.
            return data;
    }
}

bool CRegistry::SetValue(std::string_view keyName, std::string_view valueName,
                         const RegistryValue& value, int valueType) {
    CheckKeyName(keyName);
    DWORD type = 0;
    std::vector<std::uint8_t> data;
    if (valueType == kRegistryText || valueType == kRegistryExpandText) {
        std::string text = ValueText(value);
        // The type follows the text, not valueType: kRegistryExpandText with no '%' pair is stored
        // as a plain string, and kRegistryText with "%TEMP%" is stored as expandable.
        type = HasPercentPair(text) ? win::REG_EXPAND_SZ : win::REG_SZ;
        // Empty text leaves `data` empty, so the value is stored with length 0.
        if (!text.empty()) data = win::RegStringBytes(text);
    } else if (valueType == kRegistryBytes) {
        // Text is also accepted here and stored as its characters; a number is refused.
        if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&value))
            data = *bytes;
        else if (const auto* text = std::get_if<std::string>(&value))
            data.assign(text->begin(), text->end());
        else
            return false;
        type = win::REG_BINARY;
    } else if (valueType == kRegistryNumber || valueType == kRegistryBigEndianNumber) {
        const long* number = std::get_if<long>(&value);
        if (number == nullptr) return false;
        // Only the low 32 bits of the long are kept.
        std::uint32_t stored = static_cast<std::uint32_t>(*number);
        if (valueType == kRegistryBigEndianNumber) stored = Swap32(stored);
        data.resize(4);
        std::memcpy(data.data(), &stored, 4);
        type = valueType == kRegistryNumber ? win::REG_DWORD : win::REG_DWORD_BIG_ENDIAN;
    } else {
        return false;
    }
    win::RegKey key;
    // Nothing has been written when a value does not fit its type, because the key is created only
    // after the value has been checked.
    if (key.Create(root_, keyName, win::KEY_WRITE) != win::ERROR_SUCCESS) RaiseFailure();
    if (win::RegSetValueEx(key.get(), valueName, type, data.data(),
                           static_cast<DWORD>(data.size())) != win::ERROR_SUCCESS)
        RaiseFailure();
    return true;
}

std::string ValueText(const RegistryValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    if (const auto* number = std::get_if<long>(&value)) return std::to_string(*number);
    // Bytes are the only type left here; each byte becomes one character.
    const auto& bytes = std::get<std::vector<std::uint8_t>>(value);
    return std::string(bytes.begin(), bytes.end());
}

bool ValueInteger(const RegistryValue& value, long* number) {
    long result = 0;
    if (const auto* stored = std::get_if<long>(&value)) {
        result = *stored;
    } else if (const auto* text = std::get_if<std::string>(&value)) {
        std::string_view view = *text;
        // Only blanks are trimmed, so text with a tab, such as "\t5", is refused.
        while (!view.empty() && view.front() == ' ')
            view.remove_prefix(1);
        while (!view.empty() && view.back() == ' ')
            view.remove_suffix(1);
        // One leading '+' is accepted, as in " +42 ", which gives 42.
        if (!view.empty() && view.front() == '+') view.remove_prefix(1);
        auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), result);
        // The text must be all digits after the sign; "12a" and an empty or all-blank text give
        // false, and `*number` is left untouched.
        if (view.empty() || error != std::errc() || end != view.data() + view.size()) return false;
    } else {
        return false;
    }
    // Keeps the 16-bit range: "40000" and 70000 both give false.
    if (result < -32768 || result > 32767) return false;
    *number = result;
    return true;
}

}  // namespace plenara
