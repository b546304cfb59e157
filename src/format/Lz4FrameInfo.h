#pragma once
#include <cstdint>

namespace tavi {

// Facts of the LZ4 frame an image is stored in; all zero for a raw image.
struct Lz4FrameInfo {
    int16_t headerSize = 0;   // 15, or 19 with a dictionary id; 0 when raw
    bool compressed = false;
    bool blockChecksum = false;
    int32_t blockSize = 0;    // 65536, 262144 or 1048576
    int64_t contentSize = 0;  // size after decompression
};

} // namespace tavi
