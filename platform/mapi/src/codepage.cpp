#include "codepage.h"

#include <errno.h>
#include <iconv.h>

#include <cstring>
#include <memory>
#include <string>

namespace mapi {

namespace {

// The iconv name of a Windows code page.
std::string IconvName(ULONG codePage) {
    switch (codePage) {
        case 65001:
            return "UTF-8";
        case 20127:
            return "ASCII";
        case 28591:
            return "ISO-8859-1";
        case 50220:
            return "ISO-2022-JP";
        case 51932:
            return "EUC-JP";
        case 936:
            return "GBK";
        case 950:
            return "BIG5";
        default:
            if (codePage >= 28592 && codePage <= 28606)
                return "ISO-8859-" + std::to_string(codePage - 28590);
            return "CP" + std::to_string(codePage);
    }
}

}  // namespace

// An iconv descriptor from a code page to UTF-8, closed when it goes.
class Converter {
  public:
    explicit Converter(ULONG codePage)
        : handle_(iconv_open("UTF-8", IconvName(codePage).c_str())) {}
    ~Converter() {
        if (ok()) iconv_close(handle_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    bool ok() const { return handle_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t handle() const { return handle_; }

  private:
    iconv_t handle_;
};

ULONG AnsiCodePageFor(ULONG internetCodePage) {
    switch (internetCodePage) {
        case 50220:
        case 50221:
        case 50222:
        case 51932:
        case 20932:
            return 932;
        case 50225:
        case 51949:
            return 949;
        case 52936:
        case 20936:
            return 936;
        case 51950:
            return 950;
        case 20127:
        case 28591:
        case 28605:
            return 1252;
        case 28592:
            return 1250;
        case 28595:
        case 20866:
        case 21866:
            return 1251;
        case 28597:
            return 1253;
        case 28599:
            return 1254;
        case 28598:
        case 38598:
            return 1255;
        case 28596:
            return 1256;
        case 28594:
        case 28603:
            return 1257;
        default:
            return internetCodePage;
    }
}

// What each byte of a one-byte code page becomes in UTF-8 (at most 3 bytes: the code pages
// map into the Basic Multilingual Plane).
struct CodePageDecoder::ByteTable {
    char utf8[256][3];
    std::uint8_t length[256];
};

CodePageDecoder::CodePageDecoder() = default;
CodePageDecoder::~CodePageDecoder() = default;

Converter* CodePageDecoder::ConverterFor(ULONG codePage) {
    auto& slot = converters_[codePage];
    if (!slot) {
        slot = std::make_unique<Converter>(codePage);
        if (!slot->ok() && codePage != kDefaultCodePage)
            slot = std::make_unique<Converter>(kDefaultCodePage);
    }
    return slot->ok() ? slot.get() : nullptr;
}

namespace {

// Code pages whose bytes below 0x80 are ASCII and never part of a longer sequence's start, so
// ASCII-only text reads as itself. Stateful (ISO-2022, HZ, UTF-7) and EBCDIC pages are not.
bool KeepsAscii(ULONG codePage) {
    return codePage == 874 || codePage == 932 || codePage == 936 || codePage == 949 ||
           codePage == 950 || (codePage >= 1250 && codePage <= 1258) || codePage == 20127 ||
           (codePage >= 28591 && codePage <= 28605) || codePage == 65001;
}

bool IsAscii(const std::string& bytes) {
    for (char c : bytes)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace

namespace {

// Code pages of one byte per character without state: text in them converts byte by byte, so
// a table of what each byte becomes gives what the converter gives. Windows-1255 and -1258
// are left out: the system's converters combine their accents with the letters before them.
bool OneBytePerCharacter(ULONG codePage) {
    return codePage == 874 || (codePage >= 1250 && codePage <= 1254) || codePage == 1256 ||
           codePage == 1257 || codePage == 20127 || (codePage >= 28591 && codePage <= 28605);
}

// Double-byte code pages without state: the first byte of a two-byte character is 0x81 or
// more, the second 0x40 or more, and a byte below 0x80 where a character starts is one.
bool DoubleByte(ULONG codePage) {
    return codePage == 932 || codePage == 936 || codePage == 949 || codePage == 950;
}

// `size` bytes through `converter`, appended to `out`.
void Convert(Converter* converter, const char* bytes, size_t size, std::string* out) {
    // iconv takes a pointer to non-const input but only reads it.
    char* from = const_cast<char*>(bytes);
    size_t left = size;
    char buffer[1024];
    while (left > 0) {
        char* to = buffer;
        size_t room = sizeof buffer;
        size_t rc = iconv(converter->handle(), &from, &left, &to, &room);
        out->append(buffer, static_cast<size_t>(to - buffer));
        if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
            *out += "\xEF\xBF\xBD";  // U+FFFD for a byte the code page does not have
            ++from;
            --left;
        }
    }
    iconv(converter->handle(), nullptr, nullptr, nullptr, nullptr);  // ready for the next text
}

}  // namespace

const CodePageDecoder::ByteTable* CodePageDecoder::TableFor(ULONG codePage,
                                                            Converter* converter) {
    auto& slot = tables_[codePage];
    if (slot) return slot->length[0] != 0 ? slot.get() : nullptr;
    slot = std::make_unique<ByteTable>();
    std::string one;
    for (int byte = 0; byte < 256; ++byte) {
        char c = static_cast<char>(byte);
        one.clear();
        Convert(converter, &c, 1, &one);
        if (one.empty() || one.size() > 3) {  // not what a one-byte code page does: no table
            slot->length[0] = 0;
            return nullptr;
        }
        std::memcpy(slot->utf8[byte], one.data(), one.size());
        slot->length[byte] = static_cast<std::uint8_t>(one.size());
    }
    return slot.get();
}

std::string CodePageDecoder::ToUtf8(const std::string& bytes, ULONG codePage) {
    if (KeepsAscii(codePage) && IsAscii(bytes)) return bytes;
    Converter* converter = ConverterFor(codePage);
    if (converter == nullptr) return bytes;
    std::string out;
    const ByteTable* table =
        OneBytePerCharacter(codePage) ? TableFor(codePage, converter) : nullptr;
    if (table != nullptr) {
        size_t length = 0;
        for (char c : bytes)
            length += table->length[static_cast<unsigned char>(c)];
        out.resize(length);
        char* to = out.data();
        for (char c : bytes) {
            auto byte = static_cast<unsigned char>(c);
            for (std::uint8_t i = 0; i < table->length[byte]; ++i)
                *to++ = table->utf8[byte][i];
        }
        return out;
    }
    out.reserve(bytes.size());
    if (!DoubleByte(codePage) || !KeepsAsciiBytes(codePage, converter)) {
        Convert(converter, bytes.data(), bytes.size(), &out);
        return out;
    }
    // Double-byte code pages: ASCII between characters is itself, and only the rest goes
    // through the converter, in pieces that end before a byte below 0x40 (never the second
    // byte of a character, so always where a character starts) that begins a longer run of
    // ASCII.
    const char* text = bytes.data();
    const size_t size = bytes.size();
    for (size_t at = 0; at < size;) {
        size_t ascii = at;
        while (ascii < size && static_cast<unsigned char>(text[ascii]) < 0x80)
            ++ascii;
        out.append(text + at, ascii - at);
        if (ascii == size) break;
        constexpr size_t kLongAscii = 32;
        size_t end = ascii + 1;
        for (;;) {
            while (end < size && static_cast<unsigned char>(text[end]) >= 0x40)
                ++end;
            size_t run = end;
            while (run < size && static_cast<unsigned char>(text[run]) < 0x80 &&
                   run - end < kLongAscii)
                ++run;
            if (run == size || run - end == kLongAscii) break;
            end = run;  // more text for the converter follows soon: the piece goes on
        }
        Convert(converter, text + ascii, end - ascii, &out);
        at = end;
    }
    return out;
}

bool CodePageDecoder::KeepsAsciiBytes(ULONG codePage, Converter* converter) {
    auto found = asciiKept_.find(codePage);
    if (found != asciiKept_.end()) return found->second;
    bool kept = true;
    std::string one;
    for (int byte = 0; byte < 0x80 && kept; ++byte) {
        char c = static_cast<char>(byte);
        one.clear();
        Convert(converter, &c, 1, &one);
        kept = one.size() == 1 && one[0] == c;
    }
    asciiKept_.emplace(codePage, kept);
    return kept;
}

}  // namespace mapi
