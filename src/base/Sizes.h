#pragma once
#include <cstdint>

namespace tavi {

// Sizes that several layers build on. Where two of them must agree, the
// layer that uses both says so with a static_assert beside its use.
namespace Sizes {

inline constexpr int32_t MIB = 1048576;

// An image data packet on the wire; the device is told this size.
inline constexpr int32_t DATA_PACKET = MIB;
// The largest LZ4 block a package may hold (block size code 0x60).
inline constexpr int32_t LARGEST_LZ4_BLOCK = MIB;
// The largest PIT taken from a file, a package or a device.
inline constexpr int32_t LARGEST_PIT = MIB;
// The piece in which packages are read, hashed and given span digests.
inline constexpr int32_t READ_SPAN = MIB;

} // namespace Sizes

} // namespace tavi
