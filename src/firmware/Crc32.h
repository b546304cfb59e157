#pragma once
#include <cstddef>
#include <cstdint>

// The CRC-32 of gzip trailers (IEEE 802.3, reflected, as zlib computes it).
// Uses carry-less multiplication where the processor has it, else tables
// that take eight bytes per step.
class Crc32 {
public:
    void update(const unsigned char* data, size_t length);
    uint32_t value() const { return mCrc ^ 0xffffffffu; }
    void restart() { mCrc = 0xffffffffu; }

    // The table routine alone, for checking the faster one.
    static uint32_t updateWithTables(uint32_t crc, const unsigned char* data, size_t length);

private:
    uint32_t mCrc = 0xffffffffu;
};
