#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "format/PARTITIONINFO.h"

namespace tavi {

// A partition table in memory: the header's magic and count, and the
// entries in table order.
//
// A PIT is a 28-byte header (magic, count, 20 bytes nobody reads) followed
// by count entries of 132 bytes. Loading and comparing never read past the
// length they are given.
class PitTable {
public:
    static constexpr size_t HEADER_SIZE = 28;

    // Bytes a PIT with count entries occupies (just the header for a count
    // of 0 or less).
    static int64_t sizeFor(int32_t count);

    // Fills the table from length bytes of raw PIT. Fails, leaving the
    // table empty and saying why in reason (when given), if the bytes do
    // not hold the header or the entries the header counts.
    bool load(const char* data, size_t length, std::string* reason = nullptr);

    // True when the raw PIT of length bytes equals this table in every
    // compared field: magic, count, and per entry every word except word5
    // and the three names as texts. A raw PIT too short for its count is
    // not the same, and reason (when given) says why.
    bool sameAs(const char* data, size_t length, std::string* reason = nullptr) const;

    uint32_t magic = 0;
    int32_t count = 0;
    std::vector<PARTITIONINFO> entries;
};

} // namespace tavi
