#pragma once
#include <cstdint>

namespace tavi {

// One 132-byte PIT entry, exactly as it lies in a PIT.
#pragma pack(push, 1)
struct PARTITIONINFO {
    uint32_t binaryType;
    uint32_t deviceType;
    int32_t partitionId;
    uint32_t word3;
    uint32_t word4;
    uint32_t word5;
    uint32_t word6;
    uint32_t word7;
    uint32_t word8;
    char entryName[32];
    char fileName[32];
    char extraName[32];
};
#pragma pack(pop)

static_assert(sizeof(PARTITIONINFO) == 132, "a PIT entry is 132 bytes");

} // namespace tavi
