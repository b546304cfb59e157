/*
 * Builds PIT byte images for tests and emulated devices. makePit lays out a zero-filled header and
 * fixed-size entries, each made of little-endian words and fixed-width names, and defaultPit feeds
 * it five named partitions.
 */
#include "emulator/PitImage.h"

#include <algorithm>
#include <cstring>

namespace tavi {

namespace {

void putWord(uint8_t* at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

void putName(uint8_t* at, const std::string& name)
{
    // Copies at most 32 bytes; a shorter name keeps the zeros already in the buffer as its
    // terminator.
    std::memcpy(at, name.data(), std::min<size_t>(name.size(), 32));
}

} // namespace

std::vector<uint8_t> makePit(const std::vector<PitPartition>& partitions, uint32_t magic)
{
    // Everything starts zeroed, so the unset header words and name tails stay 0; five partitions
    // give 28 + 5 * 132 = 688 bytes.
    std::vector<uint8_t> pit(28 + 132 * partitions.size(), 0);
    putWord(pit.data(), magic);
    putWord(pit.data() + 4, static_cast<uint32_t>(partitions.size()));
    uint8_t* entry = pit.data() + 28;
    for (const PitPartition& p : partitions) {
        const uint32_t words[9] = {p.binaryType, p.deviceType, static_cast<uint32_t>(p.partitionId),
                                   p.word3, p.word4, p.word5, p.word6, p.word7, p.word8};
        // The nine words fill entry bytes 0 to 35; the three names follow at 36, 68 and 100, each
        // 32 bytes wide.
        for (int i = 0; i < 9; ++i) putWord(entry + 4 * i, words[i]);
        putName(entry + 36, p.entryName);
        putName(entry + 68, p.fileName);
        putName(entry + 100, p.extraName);
        entry += 132;
    }
    return pit;
}

PitPartition pitPartition(int32_t partitionId, const std::string& fileName, uint32_t binaryType, uint32_t deviceType)
{
    PitPartition p;
    p.partitionId = partitionId;
    p.fileName = fileName;
    p.binaryType = binaryType;
    p.deviceType = deviceType;
    return p;
}

std::vector<uint8_t> defaultPit()
{
    std::vector<PitPartition> partitions = {
        pitPartition(1, "boot.img"),  pitPartition(2, "recovery.img"), pitPartition(3, "system.img.ext4"),
        pitPartition(4, "cache.img"), pitPartition(5, "modem.bin", 1),
    };
    const char* entryNames[] = {"BOOT", "RECOVERY", "SYSTEM", "CACHE", "RADIO"};
    // Names pair with partitions by index, so both lists must keep the same length and order.
    for (size_t i = 0; i < partitions.size(); ++i) partitions[i].entryName = entryNames[i];
    return makePit(partitions);
}

} // namespace tavi
