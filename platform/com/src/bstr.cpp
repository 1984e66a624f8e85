/*
 * Implements BSTR allocation and conversion between UTF-8 and UTF-16. Each BSTR is one malloc
 * block holding a 32-bit byte count, the characters and a two-byte NUL; the pointer handed out
 * points just past the count, so it reads as a NUL-terminated char16_t string while
 * SysStringByteLen and SysStringLen read the count back in front of it. SysFreeString frees from
 * that same offset, so it takes only pointers made by these allocators. Both converters put U+FFFD
 * in place of malformed input instead of failing.
 */
#include "com/bstr.h"

#include <cstdlib>
#include <cstring>

namespace com {

namespace {

constexpr size_t kPrefix = sizeof(std::uint32_t);

// Allocates room for `byteLength` bytes plus the prefix and a two-byte NUL.
BSTR AllocateBytes(UINT byteLength) {
    // A three-character string has byteLength 6 and takes 4 + 6 + 2 = 12 bytes; the prefix holds 6
    // and the returned pointer is block + 4.
    auto* block = static_cast<char*>(std::malloc(kPrefix + byteLength + sizeof(OLECHAR)));
    if (block == nullptr) return nullptr;
    std::uint32_t length = byteLength;
    std::memcpy(block, &length, kPrefix);
    // The terminator is written here, so every allocator's result is NUL-terminated before its
    // caller fills in the characters.
    std::memset(block + kPrefix + byteLength, 0, sizeof(OLECHAR));
    return reinterpret_cast<BSTR>(block + kPrefix);
}

char* BlockOf(BSTR text) {
    return reinterpret_cast<char*>(text) - kPrefix;
}

}  // namespace

BSTR SysAllocString(const OLECHAR* text) {
    if (text == nullptr) return nullptr;
    return SysAllocStringLen(text, static_cast<UINT>(std::char_traits<char16_t>::length(text)));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
    // length counts UTF-16 units; the stored count is in bytes, twice as many.
    BSTR result = AllocateBytes(length * static_cast<UINT>(sizeof(OLECHAR)));
    if (result == nullptr) return nullptr;
    // A null text gives a zero-filled string of the requested length rather than a failure.
    if (text != nullptr && length > 0)
        std::memcpy(result, text, length * sizeof(OLECHAR));
    else if (length > 0)
        std::memset(result, 0, length * sizeof(OLECHAR));
    return result;
}

BSTR SysAllocStringByteLen(const char* bytes, UINT byteLength) {
    BSTR result = AllocateBytes(byteLength);
    if (result == nullptr) return nullptr;
    char* data = reinterpret_cast<char*>(result);
    if (bytes != nullptr && byteLength > 0)
        std::memcpy(data, bytes, byteLength);
    else if (byteLength > 0)
        std::memset(data, 0, byteLength);
    // A byte string of odd length keeps a zero byte right after its data; SysStringLen of a 5-byte
    // string rounds down to 2.
    data[byteLength] = '\0';
    return result;
}

int SysReAllocString(BSTR* target, const OLECHAR* text) {
    if (target == nullptr) return 0;
    BSTR fresh = SysAllocString(text);
    // A failed allocation leaves *target as it was; a null text replaces it with a null BSTR and
    // still reports success.
    if (fresh == nullptr && text != nullptr) return 0;
    SysFreeString(*target);
    *target = fresh;
    return 1;
}

void SysFreeString(BSTR text) {
    if (text != nullptr) std::free(BlockOf(text));
}

UINT SysStringByteLen(BSTR text) {
    if (text == nullptr) return 0;
    std::uint32_t length = 0;
    // The prefix is read with memcpy instead of through a cast pointer.
    std::memcpy(&length, BlockOf(text), kPrefix);
    return length;
}

UINT SysStringLen(BSTR text) {
    return SysStringByteLen(text) / static_cast<UINT>(sizeof(OLECHAR));
}

namespace {

// Decodes one UTF-8 sequence at text[*pos]; advances past it. Bad input gives U+FFFD and
// consumes one byte, so the rest of the text still decodes.
char32_t DecodeUtf8(std::string_view text, size_t* pos) {
    auto lead = static_cast<unsigned char>(text[(*pos)++]);
    if (lead < 0x80) return lead;
    // The lead byte gives the length: 110xxxxx has one continuation byte, 1110xxxx two, 11110xxx
    // three; a stray continuation byte or a lead of 0xF8 and above gives 0 and is rejected.
    size_t extra = (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : 0;
    if (extra == 0 || *pos + extra > text.size()) return 0xFFFD;
    // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for one, two or three extra
    // bytes. C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    char32_t code = lead & (0x3F >> extra);
    for (size_t k = 0; k < extra; ++k) {
        auto next = static_cast<unsigned char>(text[*pos + k]);
        // Returns before pos moves past the sequence, so the byte that broke it is read again as a
        // lead.
        if ((next & 0xC0) != 0x80) return 0xFFFD;
        code = (code << 6) | (next & 0x3F);
    }
    *pos += extra;
    // Overlong forms come out below the smallest value of their length: C0 80 decodes to 0, under
    // 0x80, so it gives U+FFFD, as do surrogate code points and values above U+10FFFF.
    constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0xFFFD;
    return code;
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    // Each input byte yields at most one UTF-16 unit (four bytes give two), so the byte count is
    // enough room.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t code = DecodeUtf8(text, &i);
        if (code >= 0x10000) {
            // U+1F600 less 0x10000 is 0xF600, giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 =
            // 0xDE00.
            code -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (code >> 10));
            out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
            out += static_cast<char16_t>(code);
        }
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    // The ASCII run at the start (most often the whole text: ids, names, paths) is copied
    // without the checks below, which are made for the rest.
    size_t ascii = 0;
    while (ascii < text.size() && text[ascii] < 0x80)
        ++ascii;
    std::string out(ascii, '\0');
    for (size_t i = 0; i < ascii; ++i)
        out[i] = static_cast<char>(text[i]);
    if (ascii == text.size()) return out;
    // Room for three bytes per remaining unit, the most any unit needs; a surrogate pair needs
    // four bytes for its two units.
    out.reserve(text.size() + (text.size() - ascii) * 2);
    for (size_t i = ascii; i < text.size(); ++i) {
        char32_t code = text[i];
        // A high surrogate followed by a low one combines: D83D DE00 gives 0x10000 + (0x3D << 10)
        // + 0x200 = 0x1F600. A surrogate without its partner becomes U+FFFD.
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            code = 0xFFFD;
        }
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
}

}  // namespace com
