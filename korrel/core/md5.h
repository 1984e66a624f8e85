// MD5 (RFC 1321), for the fingerprints of the change finder, and the fingerprint itself:
// the digest of a message's last-modification time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace korrel {

class Md5 {
  public:
    using Digest = std::array<std::uint8_t, 16>;

    void Update(const void* data, size_t size);
    Digest Final();

    static Digest Of(const void* data, size_t size);
    // 32 lowercase hexadecimal digits.
    static std::string Hex(const Digest& digest);
    static void HexInto(const Digest& digest, std::string* text);  // reuses text's buffer

  private:
    void Blocks(const std::uint8_t* data, size_t count);  // whole 64-byte blocks

    std::uint32_t state_[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    std::uint64_t length_ = 0;  // bytes so far
    std::uint8_t buffer_[64] = {};
    size_t buffered_ = 0;
};

// The fingerprint of a message: the MD5 of the 8 bytes of its PR_LAST_MODIFICATION_TIME as a
// FILETIME in memory (low word first, little-endian); zero bytes when it has none.
std::string Fingerprint(std::uint32_t lowDateTime, std::uint32_t highDateTime);
// The same into `text`, reusing its buffer (a scan makes one fingerprint a row).
void Fingerprint(std::uint32_t lowDateTime, std::uint32_t highDateTime, std::string* text);

}  // namespace korrel
