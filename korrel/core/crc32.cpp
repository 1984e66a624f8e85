#include "crc32.h"

#include <cstring>

namespace korrel {

namespace {

// Sixteen tables: table k maps a byte to its CRC followed by k zero bytes, so sixteen input
// bytes are folded per step with independent look-ups.
struct SlicingTables {
    std::uint32_t t[16][256];
    SlicingTables() {
        auto base = MakeCrc32Table();
        for (int n = 0; n < 256; ++n)
            t[0][n] = base[static_cast<size_t>(n)];
        for (int n = 0; n < 256; ++n)
            for (int k = 1; k < 16; ++k)
                t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
    }
};

const SlicingTables& Tables() {
    static const SlicingTables tables;
    return tables;
}

inline std::uint32_t Load32(const std::uint8_t* p) {
    std::uint32_t value;
    std::memcpy(&value, p, 4);  // little-endian machines only (x86-64, AArch64)
    return value;
}

}  // namespace

std::array<std::uint32_t, 256> MakeCrc32Table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

namespace {

using Tables16 = std::uint32_t[16][256];

// Sixteen bytes folded into a register (without the final inversion).
inline std::uint32_t Fold16(const Tables16& t, std::uint32_t crc, const std::uint8_t* p) {
    std::uint32_t a = Load32(p) ^ crc, b = Load32(p + 4), c = Load32(p + 8), d = Load32(p + 12);
    return t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
           t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
           t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^
           t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24];
}

// Polynomials modulo the CRC polynomial, bit-reflected as the register holds them.
std::uint32_t MultiplyModP(std::uint32_t a, std::uint32_t b) {
    std::uint32_t product = 0;
    for (std::uint32_t bit = 1u << 31; bit != 0; bit >>= 1) {
        if (a & bit) product ^= b;
        b = (b & 1) ? (b >> 1) ^ 0xEDB88320u : b >> 1;
    }
    return product;
}

// x^(8 n) modulo P: what appending n zero bytes multiplies a register by.
std::uint32_t ShiftForBytes(size_t n) {
    std::uint32_t power = 1u << 30;   // x^1
    std::uint32_t result = 1u << 31;  // x^0
    for (int k = 0; k < 3; ++k)
        power = MultiplyModP(power, power);  // x^8
    for (; n != 0; n >>= 1) {
        if (n & 1) result = MultiplyModP(power, result);
        power = MultiplyModP(power, power);
    }
    return result;
}

// Below this, splitting does not pay for the combination.
constexpr size_t kTwoStreamMinimum = 4096;

}  // namespace

std::uint32_t Crc32Combine(std::uint32_t first, std::uint32_t second, size_t secondSize) {
    return MultiplyModP(ShiftForBytes(secondSize), first) ^ second;
}

std::uint32_t Crc32(const void* data, size_t size, std::uint32_t crc) {
    const auto& t = Tables().t;
    auto p = static_cast<const std::uint8_t*>(data);
    if (size >= kTwoStreamMinimum) {
        // Two halves folded side by side, so the look-ups of one do not wait for the other's;
        // the second half's CRC is then combined onto the first's.
        const size_t half = size / 32 * 16;
        std::uint32_t first = ~crc, second = ~0u;
        for (size_t at = 0; at < half; at += 16) {
            first = Fold16(t, first, p + at);
            second = Fold16(t, second, p + half + at);
        }
        crc = Crc32Combine(~first, ~second, half);
        p += 2 * half;
        size -= 2 * half;
    }
    crc = ~crc;
    for (; size >= 16; size -= 16, p += 16)
        crc = Fold16(t, crc, p);
    for (; size > 0; --size, ++p)
        crc = (crc >> 8) ^ t[0][(crc ^ *p) & 0xFF];
    return ~crc;
}

}  // namespace korrel
