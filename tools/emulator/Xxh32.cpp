/*
 * Computes the 32-bit xxHash of a byte range. Inputs of 16 bytes or more run through four
 * accumulators over 16-byte stripes, which then merge into one value. Remaining 4-byte words and
 * single bytes are mixed into that value before a final avalanche.
 */
#include "emulator/Xxh32.h"

namespace tavi {

namespace {

constexpr uint32_t P1 = 0x9E3779B1u;
constexpr uint32_t P2 = 0x85EBCA77u;
constexpr uint32_t P3 = 0xC2B2AE3Du;
constexpr uint32_t P4 = 0x27D4EB2Fu;
constexpr uint32_t P5 = 0x165667B1u;

uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

uint32_t read32(const unsigned char* p)
{
    // Reads little-endian regardless of host byte order, so the same bytes hash the same on every
    // host.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16
        | static_cast<uint32_t>(p[3]) << 24;
}

uint32_t round(uint32_t acc, uint32_t input) { return rotl(acc + input * P2, 13) * P1; }

} // namespace

uint32_t xxh32(const void* data, size_t length, uint32_t seed)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    const unsigned char* end = p + length;
    uint32_t h;
    if (length >= 16) {
        uint32_t v1 = seed + P1 + P2;
        uint32_t v2 = seed + P2;
        uint32_t v3 = seed;
        uint32_t v4 = seed - P1;
        // The loop runs while a full stripe remains: for 40 bytes it takes the stripes at 0 and
        // 16, leaving 8 bytes for the word loop below.
        const unsigned char* limit = end - 16;
        do {
            v1 = round(v1, read32(p));
            v2 = round(v2, read32(p + 4));
            v3 = round(v3, read32(p + 8));
            v4 = round(v4, read32(p + 12));
            p += 16;
        } while (p <= limit);
        h = rotl(v1, 1) + rotl(v2, 7) + rotl(v3, 12) + rotl(v4, 18);
    } else {
        h = seed + P5;
    }
    // The length enters modulo 2^32.
    h += static_cast<uint32_t>(length);
    while (p + 4 <= end) {
        h = rotl(h + read32(p) * P3, 17) * P4;
        p += 4;
    }
    while (p < end) {
        h = rotl(h + *p * P5, 11) * P1;
        ++p;
    }
    h ^= h >> 15;
    h *= P2;
    h ^= h >> 13;
    h *= P3;
    h ^= h >> 16;
    return h;
}

} // namespace tavi
