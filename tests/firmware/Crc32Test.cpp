#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "firmware/Crc32.h"

namespace {

uint32_t crcOf(const std::string& text)
{
    Crc32 crc;
    crc.update(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return crc.value();
}

} // namespace

TEST(Crc32, KnownValues)
{
    EXPECT_EQ(crcOf(""), 0u);
    EXPECT_EQ(crcOf("123456789"), 0xcbf43926u);
    EXPECT_EQ(crcOf(std::string(1000, '\0')), 0x060b1780u);
    EXPECT_EQ(crcOf("The quick brown fox jumps over the lazy dog"), 0x414fa339u);
}

// The folded routine agrees with the tables for every length around its
// 64- and 16-byte steps and for updates split at any point.
TEST(Crc32, FastRoutineMatchesTheTables)
{
    std::mt19937 random(7);
    std::vector<unsigned char> data(5000);
    for (unsigned char& byte : data) byte = static_cast<unsigned char>(random());
    for (size_t length : {0, 1, 15, 16, 63, 64, 65, 79, 80, 127, 128, 129, 1000, 4999, 5000}) {
        Crc32 crc;
        crc.update(data.data(), length);
        uint32_t expected = Crc32::updateWithTables(0xffffffffu, data.data(), length) ^ 0xffffffffu;
        EXPECT_EQ(crc.value(), expected) << length;
    }
    const uint32_t whole = Crc32::updateWithTables(0xffffffffu, data.data(), data.size()) ^ 0xffffffffu;
    for (size_t split : {1, 37, 64, 100, 2500, 4936}) {
        Crc32 crc;
        crc.update(data.data(), split);
        crc.update(data.data() + split, data.size() - split);
        EXPECT_EQ(crc.value(), whole) << split;
    }
}
