// The persisted property block of items and folders: a 4-byte format version (0x710), then
// the object's properties back to back. A string is a 4-byte byte count N (UTF-16 bytes plus
// the 2 of its terminating zero; 0 for an absent string) followed by N bytes; a number is its
// 4 raw bytes. All little-endian.
#pragma once

#include <cstdint>
#include <string>

#include "com/bstr.h"
#include "com/objidl.h"

namespace korrel {

using com::HRESULT;

inline constexpr std::uint32_t kPropertyBlockVersion = 0x710;

// Collects a block and writes it in one piece.
class PropertyBlockWriter {
  public:
    PropertyBlockWriter();               // starts with the version
    void String(const com::Bstr& text);  // a null Bstr is an absent string
    void Long(std::int32_t value);
    HRESULT WriteTo(com::IStream* stream) const;
    const std::string& bytes() const { return bytes_; }

  private:
    void Raw32(std::uint32_t value);
    std::string bytes_;
};

// Reads a block field by field from a stream.
class PropertyBlockReader {
  public:
    explicit PropertyBlockReader(com::IStream* stream) : stream_(stream) {}
    // The version: E_FAIL above 0x710; older versions are read the same way.
    HRESULT Begin();
    // A string that cannot be read whole fails with the stream's error (STG_E_READFAULT when
    // its count is more than the stream holds), and the stream is moved back over its count.
    HRESULT String(com::Bstr* text);
    HRESULT Long(std::int32_t* value);

    // The largest piece of a string read at once.
    static constexpr std::uint32_t kReadPiece = 64 * 1024;

  private:
    HRESULT Raw32(std::uint32_t* value);
    bool Remaining(std::uint64_t* remaining) const;
    com::IStream* stream_;
};

}  // namespace korrel
