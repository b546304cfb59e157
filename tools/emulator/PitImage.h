#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tavi {

// One partition of a PIT made for tests and emulated devices.
struct PitPartition {
    uint32_t binaryType = 0;
    uint32_t deviceType = 2;
    int32_t partitionId = 0;
    uint32_t word3 = 0;
    uint32_t word4 = 0;
    uint32_t word5 = 0;
    uint32_t word6 = 0;
    uint32_t word7 = 0;
    uint32_t word8 = 0;
    std::string entryName;
    std::string fileName;
    std::string extraName;
};

// A partition named by its id and image file name; the other fields can be
// set afterwards.
PitPartition pitPartition(int32_t partitionId, const std::string& fileName, uint32_t binaryType = 0,
                          uint32_t deviceType = 2);

// The PIT bytes for partitions: the 28-byte header (magic, count, zeros)
// and one 132-byte entry per partition. Names longer than 31 bytes fill
// their 32-byte field without a NUL.
std::vector<uint8_t> makePit(const std::vector<PitPartition>& partitions, uint32_t magic = 0x12349876u);

// A PIT with partitions for boot.img, recovery.img, system.img.ext4,
// cache.img and modem.bin (ids 1 to 5).
std::vector<uint8_t> defaultPit();

} // namespace tavi
