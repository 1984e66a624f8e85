/*
 * Computes MD5 by streaming. Update gathers bytes in a 64-byte buffer, and Blocks compresses each
 * whole block into the four-word state. Final pads the message, appends the bit length and writes
 * out the state as the 16-byte digest. Final pushes its padding through Update, so after Final the
 * object holds the state of the padded message. Of wraps the three steps, HexInto turns a digest
 * into lower-case text, and Fingerprint hashes a FILETIME's two words laid out as 8 little-endian
 * bytes.
 */
#include "md5.h"

#include <algorithm>
#include <cstring>

namespace korrel {

namespace {

// Every shift passed here is between 4 and 23, so neither shift is by 0 or 32, which would be
// undefined for a 32-bit value.
inline std::uint32_t Rotate(std::uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

inline std::uint32_t Load32(const std::uint8_t* p) {
    std::uint32_t value;
    // memcpy rather than a pointer cast, because Update passes the caller's bytes straight through
    // with no alignment.
    std::memcpy(&value, p, 4);  // little-endian machines only (x86-64, AArch64)
    return value;
}

inline std::uint32_t F(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    // Equal to (x & y) | (~x & z), one operation shorter: where x has a bit it takes y's,
    // elsewhere z's.
    return z ^ (x & (y ^ z));
}
inline std::uint32_t G(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    // Equal to (x & z) | (y & ~z): where z has a bit it takes x's, elsewhere y's.
    return y ^ (z & (x ^ y));
}
inline std::uint32_t H(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return x ^ y ^ z;
}
inline std::uint32_t I(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return y ^ (x | ~z);
}

// One step of a round: a = b + ((a + f(b,c,d) + x + t) <<< s).
template <std::uint32_t (*Round)(std::uint32_t, std::uint32_t, std::uint32_t)>
inline void Step(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                 std::uint32_t x, std::uint32_t t, int s) {
    a += Round(b, c, d) + x + t;
    a = Rotate(a, s) + b;
}

}  // namespace

void Md5::Blocks(const std::uint8_t* data, size_t count) {
    // The state is held in locals and written back to state_ once, after the last block; a count
    // of 0 leaves it unchanged.
    std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    for (; count > 0; --count, data += 64) {
        std::uint32_t x[16];
        for (int i = 0; i < 16; ++i)
            x[i] = Load32(data + 4 * i);
        // Kept for the feed-forward after the fourth round.
        const std::uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

        // Each round's 16 steps pass the target word round a, d, c, b, with the other arguments
        // turned to match, so every four steps update each word once. Round one reads the message
        // words in order 0 to 15.
        Step<F>(a, b, c, d, x[0], 0xd76aa478, 7);
        Step<F>(d, a, b, c, x[1], 0xe8c7b756, 12);
        Step<F>(c, d, a, b, x[2], 0x242070db, 17);
        Step<F>(b, c, d, a, x[3], 0xc1bdceee, 22);
        Step<F>(a, b, c, d, x[4], 0xf57c0faf, 7);
        Step<F>(d, a, b, c, x[5], 0x4787c62a, 12);
        Step<F>(c, d, a, b, x[6], 0xa8304613, 17);
        Step<F>(b, c, d, a, x[7], 0xfd469501, 22);
        Step<F>(a, b, c, d, x[8], 0x698098d8, 7);
        Step<F>(d, a, b, c, x[9], 0x8b44f7af, 12);
        Step<F>(c, d, a, b, x[10], 0xffff5bb1, 17);
        Step<F>(b, c, d, a, x[11], 0x895cd7be, 22);
        Step<F>(a, b, c, d, x[12], 0x6b901122, 7);
        Step<F>(d, a, b, c, x[13], 0xfd987193, 12);
        Step<F>(c, d, a, b, x[14], 0xa679438e, 17);
        Step<F>(b, c, d, a, x[15], 0x49b40821, 22);

        // Round two reads the words 1, 6, 11, 0, …, stepping by 5 mod 16.
        Step<G>(a, b, c, d, x[1], 0xf61e2562, 5);
        Step<G>(d, a, b, c, x[6], 0xc040b340, 9);
        Step<G>(c, d, a, b, x[11], 0x265e5a51, 14);
        Step<G>(b, c, d, a, x[0], 0xe9b6c7aa, 20);
        Step<G>(a, b, c, d, x[5], 0xd62f105d, 5);
        Step<G>(d, a, b, c, x[10], 0x02441453, 9);
        Step<G>(c, d, a, b, x[15], 0xd8a1e681, 14);
        Step<G>(b, c, d, a, x[4], 0xe7d3fbc8, 20);
        Step<G>(a, b, c, d, x[9], 0x21e1cde6, 5);
        Step<G>(d, a, b, c, x[14], 0xc33707d6, 9);
        Step<G>(c, d, a, b, x[3], 0xf4d50d87, 14);
        Step<G>(b, c, d, a, x[8], 0x455a14ed, 20);
        Step<G>(a, b, c, d, x[13], 0xa9e3e905, 5);
        Step<G>(d, a, b, c, x[2], 0xfcefa3f8, 9);
        Step<G>(c, d, a, b, x[7], 0x676f02d9, 14);
        Step<G>(b, c, d, a, x[12], 0x8d2a4c8a, 20);

        // Round three starts at word 5 and steps by 3 mod 16: 5, 8, 11, 14, 1, …
        Step<H>(a, b, c, d, x[5], 0xfffa3942, 4);
        Step<H>(d, a, b, c, x[8], 0x8771f681, 11);
        Step<H>(c, d, a, b, x[11], 0x6d9d6122, 16);
        Step<H>(b, c, d, a, x[14], 0xfde5380c, 23);
        Step<H>(a, b, c, d, x[1], 0xa4beea44, 4);
        Step<H>(d, a, b, c, x[4], 0x4bdecfa9, 11);
        Step<H>(c, d, a, b, x[7], 0xf6bb4b60, 16);
        Step<H>(b, c, d, a, x[10], 0xbebfbc70, 23);
        Step<H>(a, b, c, d, x[13], 0x289b7ec6, 4);
        Step<H>(d, a, b, c, x[0], 0xeaa127fa, 11);
        Step<H>(c, d, a, b, x[3], 0xd4ef3085, 16);
        Step<H>(b, c, d, a, x[6], 0x04881d05, 23);
        Step<H>(a, b, c, d, x[9], 0xd9d4d039, 4);
        Step<H>(d, a, b, c, x[12], 0xe6db99e5, 11);
        Step<H>(c, d, a, b, x[15], 0x1fa27cf8, 16);
        Step<H>(b, c, d, a, x[2], 0xc4ac5665, 23);

        // Round four starts at word 0 and steps by 7 mod 16: 0, 7, 14, 5, 12, …
        Step<I>(a, b, c, d, x[0], 0xf4292244, 6);
        Step<I>(d, a, b, c, x[7], 0x432aff97, 10);
        Step<I>(c, d, a, b, x[14], 0xab9423a7, 15);
        Step<I>(b, c, d, a, x[5], 0xfc93a039, 21);
        Step<I>(a, b, c, d, x[12], 0x655b59c3, 6);
        Step<I>(d, a, b, c, x[3], 0x8f0ccc92, 10);
        Step<I>(c, d, a, b, x[10], 0xffeff47d, 15);
        Step<I>(b, c, d, a, x[1], 0x85845dd1, 21);
        Step<I>(a, b, c, d, x[8], 0x6fa87e4f, 6);
        Step<I>(d, a, b, c, x[15], 0xfe2ce6e0, 10);
        Step<I>(c, d, a, b, x[6], 0xa3014314, 15);
        Step<I>(b, c, d, a, x[13], 0x4e0811a1, 21);
        Step<I>(a, b, c, d, x[4], 0xf7537e82, 6);
        Step<I>(d, a, b, c, x[11], 0xbd3af235, 10);
        Step<I>(c, d, a, b, x[2], 0x2ad7d2bb, 15);
        Step<I>(b, c, d, a, x[9], 0xeb86d391, 21);

        a += a0;
        b += b0;
        c += c0;
        d += d0;
    }
    state_[0] = a;
    state_[1] = b;
    state_[2] = c;
    state_[3] = d;
}

void Md5::Update(const void* data, size_t size) {
    auto bytes = static_cast<const std::uint8_t*>(data);
    // length_ also counts the padding that Final feeds in, which is why Final reads the bit count
    // before padding.
    length_ += size;
    if (buffered_ > 0) {
        // A partly filled buffer is topped up first. For example, with 40 bytes buffered and 30
        // new, 24 complete the block, which is compressed, and the other 6 carry on below; if the
        // new bytes do not fill the buffer they simply wait in it.
        size_t take = std::min(size, sizeof buffer_ - buffered_);
        std::memcpy(buffer_ + buffered_, bytes, take);
        buffered_ += take;
        bytes += take;
        size -= take;
        if (buffered_ < sizeof buffer_) return;
        Blocks(buffer_, 1);
        buffered_ = 0;
    }
    // Whole blocks are compressed straight from the caller's memory, and the remainder (under 64
    // bytes) goes to the start of the now empty buffer.
    Blocks(bytes, size / 64);
    bytes += size / 64 * 64;
    size %= 64;
    std::memcpy(buffer_, bytes, size);
    buffered_ = size;
}

Md5::Digest Md5::Final() {
    // The bit count is read before padding, because the three Update calls below raise length_.
    const std::uint64_t bits = length_ * 8;
    const std::uint8_t pad = 0x80;
    Update(&pad, 1);
    const std::uint8_t zero[64] = {};
    // After the 0x80, buffered_ is 0 to 63. Zeros then leave exactly 8 bytes in a block for the
    // length: 56 − n if n ≤ 56, else 120 − n, running into a second block. For a 60-byte message,
    // n is 61 and 59 zeros follow, so two blocks are compressed. The most ever needed is 63, which
    // fits in zero.
    Update(zero, (buffered_ <= 56 ? 56 : 120) - buffered_);
    std::uint8_t tail[8];
    for (int i = 0; i < 8; ++i)
        tail[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    Update(tail, 8);
    Digest digest;
    // Each state word is written low byte first, a first, then b, c and d.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            digest[static_cast<size_t>(4 * i + j)] =
                static_cast<std::uint8_t>(state_[i] >> (8 * j));
    return digest;
}

Md5::Digest Md5::Of(const void* data, size_t size) {
    Md5 md5;
    md5.Update(data, size);
    return md5.Final();
}

std::string Md5::Hex(const Digest& digest) {
    std::string text;
    HexInto(digest, &text);
    return text;
}

void Md5::HexInto(const Digest& digest, std::string* text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    text->resize(2 * digest.size());
    for (size_t i = 0; i < digest.size(); ++i) {
        (*text)[2 * i] = kDigits[digest[i] >> 4];
        (*text)[2 * i + 1] = kDigits[digest[i] & 0xF];
    }
}

std::string Fingerprint(std::uint32_t lowDateTime, std::uint32_t highDateTime) {
    std::string text;
    Fingerprint(lowDateTime, highDateTime, &text);
    return text;
}

void Fingerprint(std::uint32_t lowDateTime, std::uint32_t highDateTime, std::string* text) {
    std::uint8_t bytes[8];
    for (int i = 0; i < 4; ++i) {
        // Shifts, not a memory copy, fix the layout, so the bytes are the same on any host.
        bytes[i] = static_cast<std::uint8_t>(lowDateTime >> (8 * i));
        bytes[4 + i] = static_cast<std::uint8_t>(highDateTime >> (8 * i));
    }
    Md5::HexInto(Md5::Of(bytes, sizeof bytes), text);
}

}  // namespace korrel
