#pragma once
#include <cstddef>
#include <cstdint>

namespace tavi {

// The CRC-32 of gzip trailers (IEEE 802.3, reflected), computed by zlib,
// which is several times faster than the checksum Crypto++ ships.
class Crc32 {
public:
    void update(const unsigned char* data, size_t length);
    uint32_t value() const { return mCrc; }
    void restart() { mCrc = 0; }

private:
    uint32_t mCrc = 0;
};

} // namespace tavi
