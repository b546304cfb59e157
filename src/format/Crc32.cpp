#include "format/Crc32.h"

#include <zlib.h>

namespace tavi {

void Crc32::update(const unsigned char* data, size_t length)
{
    uLong crc = mCrc;
    // zlib takes lengths as unsigned int: feed very large spans in pieces.
    constexpr size_t step = 1u << 30;
    while (length > 0) {
        const size_t n = length < step ? length : step;
        crc = crc32(crc, data, static_cast<uInt>(n));
        data += n;
        length -= n;
    }
    mCrc = static_cast<uint32_t>(crc);
}

} // namespace tavi
