// BSTR allocation and the Bstr owner, with conversions between UTF-16 and UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "com/automation.h"

namespace com {

// As OLE's Sys* functions: a null source gives a null BSTR from SysAllocString but an
// uninitialised string of the given length from SysAllocStringLen.
BSTR SysAllocString(const OLECHAR* text);
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
BSTR SysAllocStringByteLen(const char* bytes, UINT byteLength);
int SysReAllocString(BSTR* target, const OLECHAR* text);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);      // characters; 0 for null
UINT SysStringByteLen(BSTR text);  // bytes; 0 for null

// UTF-8 <-> UTF-16. Invalid sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// The text of a BSTR someone else owns (a null BSTR reads as "").
inline std::u16string_view BstrView(BSTR text) {
    return {text ? text : u"", SysStringLen(text)};
}

// Owns one BSTR (or none: null is a value of its own, different from "").
class Bstr {
  public:
    Bstr() = default;
    explicit Bstr(std::u16string_view text)
        : text_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
    explicit Bstr(const char* utf8) : Bstr(Utf8ToUtf16(utf8)) {}
    explicit Bstr(const std::string& utf8) : Bstr(Utf8ToUtf16(utf8)) {}
    Bstr(const Bstr& other)
        : text_(other.text_ ? SysAllocStringLen(other.text_, other.length()) : nullptr) {}
    Bstr(Bstr&& other) noexcept : text_(std::exchange(other.text_, nullptr)) {}
    Bstr& operator=(Bstr other) noexcept {
        std::swap(text_, other.text_);
        return *this;
    }
    ~Bstr() { SysFreeString(text_); }

    // Adopts a BSTR the caller owns.
    static Bstr Attach(BSTR text) {
        Bstr b;
        b.text_ = text;
        return b;
    }
    BSTR Detach() { return std::exchange(text_, nullptr); }
    BSTR get() const { return text_; }
    // For out-parameters: frees the current text first.
    BSTR* Put() {
        SysFreeString(std::exchange(text_, nullptr));
        return &text_;
    }
    // A new BSTR with the same text, for a caller that takes ownership.
    BSTR Copy() const { return text_ ? SysAllocStringLen(text_, length()) : nullptr; }

    bool is_null() const { return text_ == nullptr; }
    UINT length() const { return SysStringLen(text_); }
    std::u16string_view view() const { return BstrView(text_); }
    std::string utf8() const { return Utf16ToUtf8(view()); }

  private:
    BSTR text_ = nullptr;
};

}  // namespace com
