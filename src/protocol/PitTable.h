#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/PARTITIONINFO.h"

// A partition table in memory: the header's magic and count, and the
// entries in table order.
class PitTable {
public:
    uint32_t magic = 0;
    int32_t count = 0;
    std::vector<PARTITIONINFO> entries;
};
