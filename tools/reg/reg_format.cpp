/*
 * Converts between registry type codes and their names, and between stored value bytes and the
 * text used by reg query output and the /d switch. The single table kTypes serves lookups in both
 * directions. DataText and DataFromText switch on the type: the two string types, the multi-string
 * list, 32-bit numbers in either byte order, a 64-bit number, and a hexadecimal byte dump for
 * everything else. ParseNumber does all the numeric and hex parsing.
 */
#include "reg_format.h"

#include <cstdio>
#include <cstring>

namespace regtool {

using win::BYTE;
using win::DWORD;

namespace {

struct TypeEntry {
    DWORD type;
    const char* name;
};

constexpr TypeEntry kTypes[] = {
    {win::REG_NONE, "REG_NONE"},           {win::REG_SZ, "REG_SZ"},
    {win::REG_EXPAND_SZ, "REG_EXPAND_SZ"}, {win::REG_BINARY, "REG_BINARY"},
    {win::REG_DWORD, "REG_DWORD"},         {win::REG_DWORD_BIG_ENDIAN, "REG_DWORD_BIG_ENDIAN"},
    {win::REG_MULTI_SZ, "REG_MULTI_SZ"},   {win::REG_QWORD, "REG_QWORD"},
};

// Handles ASCII letters only, leaving other bytes unchanged; this makes type names match
// case-insensitively.
std::string Upper(std::string text) {
    for (char& c : text)
        c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    return text;
}

// Reads a decimal number, or a hexadecimal one after 0x or 0X with at least one digit; signs,
// spaces and a bare "0x" fail. The check before each step rejects values above limit without
// overflowing. For example, with limit 0xFF, "0x100" is 16 before its last digit, and 16 > (255 -
// 0) / 16 = 15, so it fails.
std::optional<unsigned long long> ParseNumber(const std::string& text, unsigned long long limit) {
    if (text.empty()) return std::nullopt;
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    unsigned long long value = 0;
    for (size_t i = hex ? 2 : 0; i < text.size(); ++i) {
        int digit = -1;
        char c = text[i];
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0) return std::nullopt;
        unsigned base = hex ? 16 : 10;
        if (value > (limit - static_cast<unsigned>(digit)) / base) return std::nullopt;
        value = value * base + static_cast<unsigned>(digit);
    }
    return value;
}

// Copies the value's bytes in the machine's byte order.
template <typename T>
std::vector<BYTE> BytesOf(T value) {
    std::vector<BYTE> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

}  // namespace

// Falls back to the name REG_NONE for any code not in kTypes.
std::string TypeName(DWORD type) {
    for (const TypeEntry& entry : kTypes)
        if (entry.type == type) return entry.name;
    return "REG_NONE";
}

std::optional<DWORD> TypeFromName(const std::string& name) {
    std::string upper = Upper(name);
    for (const TypeEntry& entry : kTypes)
        if (upper == entry.name) return entry.type;
    return std::nullopt;
}

std::string DataText(DWORD type, const std::vector<BYTE>& data) {
    std::string raw(data.begin(), data.end());
    char number[32];
    switch (type) {
        case win::REG_SZ:
        case win::REG_EXPAND_SZ:
            // Stops at the first NUL, so the terminator and anything after it are not shown.
            return raw.substr(0, raw.find('\0'));
        case win::REG_MULTI_SZ: {
            std::string text;
            size_t pos = 0;
            // Joins items with the two characters backslash-zero, the same form /d accepts. The
            // list ends at an empty item, so the bytes a,0,b,0,0 print as a\0b.
            while (pos < raw.size() && raw[pos] != '\0') {
                size_t end = raw.find('\0', pos);
                if (!text.empty()) text += "\\0";
                text += raw.substr(pos, end - pos);
                pos = end == std::string::npos ? raw.size() : end + 1;
            }
            return text;
        }
        case win::REG_DWORD:
        case win::REG_DWORD_BIG_ENDIAN:
            // A DWORD that is not 4 bytes long, like a QWORD that is not 8, falls through to the
            // hex dump.
            if (data.size() == 4) {
                DWORD value = 0;
                std::memcpy(&value, data.data(), 4);
                // Big-endian data is byte-swapped before it is printed as lowercase 0x hex.
                if (type == win::REG_DWORD_BIG_ENDIAN) value = __builtin_bswap32(value);
                std::snprintf(number, sizeof number, "0x%x", value);
                return number;
            }
            break;
        case win::REG_QWORD:
            if (data.size() == 8) {
                unsigned long long value = 0;
                std::memcpy(&value, data.data(), 8);
                std::snprintf(number, sizeof number, "0x%llx", value);
                return number;
            }
            break;
        default:
            break;
    }
    // Used for REG_BINARY, REG_NONE, unknown types and numbers of the wrong size. It writes two
    // uppercase hex digits per byte, with no separators.
    std::string hex;
    for (BYTE b : data) {
        std::snprintf(number, sizeof number, "%02X", b);
        hex += number;
    }
    return hex;
}

std::optional<std::vector<BYTE>> DataFromText(DWORD type, const std::string& text, char separator) {
    switch (type) {
        case win::REG_SZ:
        case win::REG_EXPAND_SZ:
            return win::RegStringBytes(text);
        case win::REG_MULTI_SZ: {
            std::vector<BYTE> bytes;
            std::string item;
            auto flush = [&] {
                // Empty items are dropped, so a\0\0b stores only the items a and b. With no items
                // at all, the result is just the list-ending NUL.
                if (item.empty()) return;
                bytes.insert(bytes.end(), item.begin(), item.end());
                bytes.push_back(0);
                item.clear();
            };
            for (size_t i = 0; i < text.size(); ++i) {
                // Without /s the separator is the two-character text backslash-zero; the extra ++i
                // skips its 0.
                if (separator == '\0' && text.compare(i, 2, "\\0") == 0) {
                    flush();
                    ++i;
                } else if (separator != '\0' && text[i] == separator) {
                    flush();
                } else {
                    item += text[i];
                }
            }
            flush();
            bytes.push_back(0);
            return bytes;
        }
        case win::REG_DWORD:
        case win::REG_DWORD_BIG_ENDIAN: {
            // An empty /d stores 0, and the limit rejects anything wider than 32 bits.
            // REG_DWORD_BIG_ENDIAN stores the swapped value, which DataText swaps back for
            // display.
            auto value = ParseNumber(text.empty() ? "0" : text, 0xFFFFFFFFull);
            if (!value) return std::nullopt;
            auto dword = static_cast<DWORD>(*value);
            return BytesOf(type == win::REG_DWORD ? dword : __builtin_bswap32(dword));
        }
        case win::REG_QWORD: {
            auto value = ParseNumber(text.empty() ? "0" : text, ~0ull);
            if (!value) return std::nullopt;
            return BytesOf(static_cast<unsigned long long>(*value));
        }
        default: {
            // Binary data and every type not matched above are read as hex pairs. An odd length
            // fails, and each pair is parsed with a 0x prefix and limit 0xFF, so "0A1" and "zz"
            // are rejected.
            if (text.size() % 2 != 0) return std::nullopt;
            std::vector<BYTE> bytes;
            for (size_t i = 0; i < text.size(); i += 2) {
                auto value = ParseNumber("0x" + text.substr(i, 2), 0xFF);
                if (!value) return std::nullopt;
                bytes.push_back(static_cast<BYTE>(*value));
            }
            return bytes;
        }
    }
}

}  // namespace regtool
