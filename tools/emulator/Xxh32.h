#pragma once
#include <cstddef>
#include <cstdint>

namespace tavi {

// 32-bit xxHash of length bytes: the checksum an LZ4 frame puts after each
// block when it carries block checksums.
uint32_t xxh32(const void* data, size_t length, uint32_t seed = 0);

} // namespace tavi
