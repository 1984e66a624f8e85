// What the writer child (store_writer_child.cpp) puts into its message with save N, for the
// test that kills it to check.
#pragma once

#include <string>

#include "mapi/mapidefs.h"

namespace store_writer {

inline constexpr mapi::ULONG kBlobTag = mapi::PROP_TAG(mapi::PT_BINARY, 0x6001);
inline constexpr size_t kBlobSize = 64 * 1024;

inline std::u16string Digits(long n) {
    std::string text = std::to_string(n);
    return std::u16string(text.begin(), text.end());
}
inline std::u16string Subject(long n) {
    return Digits(n);
}
inline std::u16string RecipientName(long n) {
    return u"R " + Digits(n);
}
inline mapi::BYTE BlobByte(long n) {
    return static_cast<mapi::BYTE>(n % 251);
}

}  // namespace store_writer
