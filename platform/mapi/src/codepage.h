// 8-bit text in Windows code pages, as message files keep PT_STRING8 values, turned into the
// service's 8-bit form (UTF-8).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "mapi/mapidefs.h"

namespace mapi {

// Windows-1252, what a message without a code page property is read with.
inline constexpr ULONG kDefaultCodePage = 1252;

// The Windows code page that holds 8-bit text of a message whose internet code page (the
// MIME charset of its body) is `internetCodePage`: ISO-2022-JP mail keeps its 8-bit
// properties in 932, ISO-8859-5 mail in 1251, and so on; other code pages stay as they are.
ULONG AnsiCodePageFor(ULONG internetCodePage);

class Converter;

// Turns 8-bit text into UTF-8, keeping the converter of each code page it has used (opening
// one costs more than converting a subject). One thread at a time.
class CodePageDecoder {
  public:
    CodePageDecoder();
    ~CodePageDecoder();
    CodePageDecoder(const CodePageDecoder&) = delete;
    CodePageDecoder& operator=(const CodePageDecoder&) = delete;

    // `bytes` in code page `codePage` as UTF-8. A code page the system cannot convert is
    // read as Windows-1252; bytes that are not valid in it become U+FFFD.
    std::string ToUtf8(const std::string& bytes, ULONG codePage);

  private:
    struct ByteTable;
    Converter* ConverterFor(ULONG codePage);
    // The byte table of a one-byte code page, made with `converter` the first time; null
    // when the converter does not convert byte by byte.
    const ByteTable* TableFor(ULONG codePage, Converter* converter);
    std::map<ULONG, std::unique_ptr<Converter>> converters_;
    // Whether `converter` turns each ASCII byte into itself (tried once per code page).
    bool KeepsAsciiBytes(ULONG codePage, Converter* converter);
    std::map<ULONG, std::unique_ptr<ByteTable>> tables_;
    std::map<ULONG, bool> asciiKept_;
};

}  // namespace mapi
