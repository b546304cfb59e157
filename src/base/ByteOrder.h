#pragma once
#include <cstddef>
#include <cstdint>

namespace tavi {

// Little-endian numbers as the devices, USB descriptors, PIT tables, LZ4
// frames and gzip trailers store them. Every reader of such a number goes
// through here; each takes a pointer to enough bytes, checked by its caller.
namespace ByteOrder {

// The count (at most 8) bytes at bytes as one little-endian number.
inline uint64_t loadLittle(const void* bytes, size_t count)
{
    const auto* at = static_cast<const unsigned char*>(bytes);
    uint64_t value = 0;
    for (size_t i = count; i > 0; --i) value = (value << 8) | at[i - 1];
    return value;
}

inline uint16_t loadLittle16(const void* bytes) { return static_cast<uint16_t>(loadLittle(bytes, 2)); }
inline uint32_t loadLittle32(const void* bytes) { return static_cast<uint32_t>(loadLittle(bytes, 4)); }

inline void storeLittle32(void* bytes, uint32_t value)
{
    auto* at = static_cast<unsigned char*>(bytes);
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xff);
}

} // namespace ByteOrder

} // namespace tavi
