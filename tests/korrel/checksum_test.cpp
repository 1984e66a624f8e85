// MD5 and CRC-32 against their published values, in one piece and in pieces.
#include <gtest/gtest.h>

#include <string>

#include "crc32.h"
#include "md5.h"

namespace {

TEST(ChecksumTest, Md5GivesTheRfc1321Digests) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // Each case is checked twice: once through the one-shot Of, and once through an incremental
    // Md5.
    for (const auto& [text, digest] : cases) {
        EXPECT_EQ(korrel::Md5::Hex(korrel::Md5::Of(text.data(), text.size())), digest) << text;
        korrel::Md5 pieces;  // fed unevenly, across block boundaries
        // Seven bytes per Update, with a shorter last piece. The 80-character case goes in as
        // eleven pieces of 7 and one of 3, some of them straddling a 64-byte block. The empty case
        // makes no Update call, so Final alone must give its digest.
        for (size_t at = 0; at < text.size(); at += 7)
            pieces.Update(text.data() + at, std::min<size_t>(7, text.size() - at));
        EXPECT_EQ(korrel::Md5::Hex(pieces.Final()), digest) << text;
    }
}

TEST(ChecksumTest, TheFingerprintIsTheMd5OfTheFiletimeBytes) {
    EXPECT_EQ(korrel::Fingerprint(0, 0), "7dea362b3fac8e00956a4952a3d4f474");  // 8 zero bytes
    // The two 32-bit values laid out low word first, each least significant byte first. The
    // fingerprint must equal the MD5 of exactly these eight bytes.
    const unsigned char bytes[8] = {0x78, 0x56, 0x34, 0x12, 0xF0, 0xDE, 0xBC, 0x9A};
    EXPECT_EQ(korrel::Fingerprint(0x12345678, 0x9ABCDEF0),
              korrel::Md5::Hex(korrel::Md5::Of(bytes, sizeof bytes)));
}

TEST(ChecksumTest, Crc32MatchesTheCheckValueAndContinues) {
    const std::string text = "123456789";
    // The standard CRC-32 check value for the nine ASCII digits.
    EXPECT_EQ(korrel::Crc32(text.data(), text.size()), 0xCBF43926u);
    std::string long_(1000, '\0');
    // Each byte is i * 31 + 7 truncated to a char, so the buffer is not uniform.
    for (size_t i = 0; i < long_.size(); ++i)
        long_[i] = static_cast<char>(i * 31 + 7);
    std::uint32_t whole = korrel::Crc32(long_.data(), long_.size());
    // Passing the first CRC as the third argument continues it over the rest: 333 then 667 bytes
    // must equal one pass over all 1000.
    std::uint32_t split = korrel::Crc32(long_.data(), 333);
    split = korrel::Crc32(long_.data() + 333, long_.size() - 333, split);
    EXPECT_EQ(whole, split);
    // Pins one non-zero table entry, so a wrong table fails here even when Crc32 agrees with
    // itself.
    EXPECT_EQ(korrel::MakeCrc32Table()[1], 0x77073096u);
}

TEST(ChecksumTest, LongBuffersFoldedInTwoHalvesGiveTheByteWiseCrc) {
    const auto table = korrel::MakeCrc32Table();
    // Reference CRC with one table lookup per byte. It inverts the incoming CRC and the result, so
    // passing an earlier CRC continues it the way Crc32's third argument does.
    auto byteWise = [&](const std::string& bytes, std::uint32_t crc) {
        crc = ~crc;
        for (char c : bytes)
            crc = (crc >> 8) ^ table[(crc ^ static_cast<unsigned char>(c)) & 0xFF];
        return ~crc;
    };
    // Sizes just below, at and above 4096, plus one far larger. Each is checked against the
    // byte-wise reference, from zero and from a nonzero starting CRC.
    for (size_t size : {4095u, 4096u, 4111u, 70001u}) {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
        EXPECT_EQ(korrel::Crc32(bytes.data(), size), byteWise(bytes, 0)) << size;
        EXPECT_EQ(korrel::Crc32(bytes.data(), size, 0x12345678u), byteWise(bytes, 0x12345678u))
            << size;
        // Split at one third: for 4095 bytes, a is 1365 bytes and b is 2730. Crc32Combine gets the
        // two separate CRCs and b's length and must give the CRC of the whole buffer.
        const std::string a = bytes.substr(0, size / 3), b = bytes.substr(size / 3);
        EXPECT_EQ(korrel::Crc32Combine(byteWise(a, 0), byteWise(b, 0), b.size()),
                  byteWise(bytes, 0))
            << size;
    }
}

}  // namespace
