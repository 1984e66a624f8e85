// The persisted property block of items and folders: a 4-byte format version (0x710), then
// the object's properties back to back. A string is a 4-byte byte count N (UTF-16 bytes plus
// the 2 of its terminating zero; 0 for an absent string) followed by N bytes; a number is its
// 4 raw bytes. All little-endian.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// Reads a block field by field from a stream. The stream is read ahead in blocks (bounded by
// what it holds) and parsed from memory; End puts the stream right after the fields read.
class PropertyBlockReader {
  public:
    explicit PropertyBlockReader(com::IStream* stream) : stream_(stream) {}
    // The version: E_FAIL above 0x710; older versions are read the same way.
    HRESULT Begin();
    // A string that cannot be read whole fails with the stream's error (STG_E_READFAULT when
    // its count is more than the stream holds), and the stream is moved back over its count.
    HRESULT String(com::Bstr* text);
    HRESULT Long(std::int32_t* value);
    // After the last field: gives back to the stream what was read ahead of it. A field that
    // fails has done so already (the stream is left at that field).
    HRESULT End();

    // The largest piece read at once when the stream cannot tell its size, and the most
    // read ahead of a field.
    static constexpr std::uint32_t kReadPiece = 64 * 1024;
    static constexpr std::uint32_t kReadAhead = 4 * 1024;

  private:
    HRESULT Raw32(std::uint32_t* value);
    // The next `count` bytes, read from the stream as needed; `*bytes` stays valid until the
    // next read.
    HRESULT Take(std::uint32_t count, const unsigned char** bytes);
    HRESULT ReadMore(size_t missing);
    HRESULT Fail(size_t fieldStart, HRESULT hr);
    bool Remaining(std::uint64_t* remaining) const;

    com::IStream* stream_;
    std::vector<unsigned char> buffer_;  // what was read of the stream since Begin
    size_t at_ = 0;                      // how much of it the fields read so far took
    bool sized_ = false;                 // the stream told what it holds after buffer_:
    std::uint64_t left_ = 0;             // that much
    bool asked_ = false;                 // whether it was asked
};

}  // namespace korrel
