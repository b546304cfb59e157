/*
 * Computes CRC-32 over byte ranges, keeping the running register in mCrc. On x86 hosts whose CPU
 * reports PCLMUL and SSE4.1, update() sends the largest multiple-of-16 prefix of any input of 64
 * bytes or more through carry-less folding. The rest, and all shorter inputs, go through
 * slicing-by-8 tables. Both paths take and return the same register, so they chain across calls.
 */
#include "firmware/Crc32.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TAVI_CRC32_CLMUL 1
#endif

namespace {

using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables makeTables()
{
    // tables[0] is the bytewise table for the reflected polynomial 0xedb88320; tables[k][n] is the
    // CRC of byte n followed by k zero bytes, so eight bytes fold with eight lookups.
    Tables tables{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t crc = n;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xedb88320u : crc >> 1;
        tables[0][n] = crc;
    }
    for (uint32_t n = 0; n < 256; ++n) {
        for (size_t k = 1; k < 8; ++k) tables[k][n] = (tables[k - 1][n] >> 8) ^ tables[0][tables[k - 1][n] & 0xff];
    }
    return tables;
}

// constexpr, so the tables are built at compile time.
constexpr Tables TABLES = makeTables();

#ifdef TAVI_CRC32_CLMUL
// Folds 64 bytes at a time with carry-less multiplication, then reduces to
// 32 bits (Barrett). length is at least 64 and a multiple of 16; crc is the
// register (not the final, inverted value). Constants are x^n mod P for the
// bit-reflected polynomial.
#define TAVI_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

TAVI_CLMUL_TARGET inline __m128i load(const unsigned char* at)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// x times the two constants of k (one per 64-bit half), plus next.
TAVI_CLMUL_TARGET inline __m128i fold(__m128i x, __m128i k, __m128i next)
{
    __m128i low = _mm_clmulepi64_si128(x, k, 0x00);
    __m128i high = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(high, low), next);
}

TAVI_CLMUL_TARGET uint32_t foldWithClmul(uint32_t crc, const unsigned char* data, size_t length)
{
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596LL, 0x0154442bd4LL);
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009eLL, 0x01751997d0LL);
    const __m128i k5k0 = _mm_set_epi64x(0, 0x0163cd6124LL);
    const __m128i poly = _mm_set_epi64x(0x01f7011641LL, 0x01db710641LL);
    // The incoming register is XORed into the low 32 bits of the first block, as the table path
    // XORs it into the first word.
    __m128i x1 = _mm_xor_si128(load(data), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x2 = load(data + 16);
    __m128i x3 = load(data + 32);
    __m128i x4 = load(data + 48);
    data += 64;
    length -= 64;
    // Four independent accumulators fold 16 bytes each per pass; afterwards they merge into x1,
    // and any remaining 16-byte blocks are folded in one at a time.
    while (length >= 64) {
        x1 = fold(x1, k1k2, load(data));
        x2 = fold(x2, k1k2, load(data + 16));
        x3 = fold(x3, k1k2, load(data + 32));
        x4 = fold(x4, k1k2, load(data + 48));
        data += 64;
        length -= 64;
    }
    x1 = fold(x1, k3k4, x2);
    x1 = fold(x1, k3k4, x3);
    x1 = fold(x1, k3k4, x4);
    while (length >= 16) {
        x1 = fold(x1, k3k4, load(data));
        data += 16;
        length -= 16;
    }

    // 128 bits to 64.
    const __m128i mask = _mm_setr_epi32(~0, 0, ~0, 0);
    __m128i x2b = _mm_clmulepi64_si128(x1, k3k4, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2b);
    __m128i shifted = _mm_srli_si128(x1, 4);
    x1 = _mm_and_si128(x1, mask);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, k5k0, 0x00), shifted);

    // Barrett reduction to 32 bits.
    __m128i t = _mm_and_si128(x1, mask);
    t = _mm_clmulepi64_si128(t, poly, 0x10);
    t = _mm_and_si128(t, mask);
    t = _mm_clmulepi64_si128(t, poly, 0x00);
    x1 = _mm_xor_si128(x1, t);
    return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

bool hasClmul()
{
    // Checked once and cached, so the folding path is used only when both features are present at
    // run time.
    static const bool available = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return available;
}
#endif

} // namespace

uint32_t Crc32::updateWithTables(uint32_t crc, const unsigned char* data, size_t length)
{
    // Example: 13 bytes take one 8-byte step and then 5 single-byte steps.
    while (length >= 8) {
        uint32_t low;
        uint32_t high;
        std::memcpy(&low, data, 4);
        std::memcpy(&high, data + 4, 4);
        // Tables are for little-endian words, as on every host we build for.
        low ^= crc;
        crc = TABLES[7][low & 0xff] ^ TABLES[6][(low >> 8) & 0xff] ^ TABLES[5][(low >> 16) & 0xff]
            ^ TABLES[4][low >> 24] ^ TABLES[3][high & 0xff] ^ TABLES[2][(high >> 8) & 0xff]
            ^ TABLES[1][(high >> 16) & 0xff] ^ TABLES[0][high >> 24];
        data += 8;
        length -= 8;
    }
    while (length-- > 0) crc = (crc >> 8) ^ TABLES[0][(crc ^ *data++) & 0xff];
    return crc;
}

void Crc32::update(const unsigned char* data, size_t length)
{
#ifdef TAVI_CRC32_CLMUL
    if (length >= 64 && hasClmul()) {
        // Example: length 100 gives folded 96 through folding and 4 bytes through the tables;
        // because length is at least 64, folded is too, which meets foldWithClmul's precondition.
        size_t folded = length & ~static_cast<size_t>(15);
        mCrc = foldWithClmul(mCrc, data, folded);
        data += folded;
        length -= folded;
    }
#endif
    mCrc = updateWithTables(mCrc, data, length);
}
