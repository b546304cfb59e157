/*
 * Checks Crc32 against fixed checksums and shows that its state carries over between update calls,
 * so data fed in two pieces gives the checksum of the whole. Also checks that restart brings it
 * back to the value of empty input.
 */
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "format/Crc32.h"

using namespace tavi;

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

// Updates split at any point give the checksum of the whole.
TEST(Crc32, SplitUpdatesMatchTheWhole)
{
    // A fixed seed, so the data and any failure repeat from run to run.
    std::mt19937 random(7);
    std::vector<unsigned char> data(5000);
    for (unsigned char& byte : data) byte = static_cast<unsigned char>(random());
    Crc32 whole;
    whole.update(data.data(), data.size());
    // The splits 0 and 5000 make one of the two updates empty.
    for (size_t split : {0, 1, 37, 64, 100, 2500, 4936, 5000}) {
        Crc32 crc;
        crc.update(data.data(), split);
        crc.update(data.data() + split, data.size() - split);
        EXPECT_EQ(crc.value(), whole.value()) << split;
    }
    whole.restart();
    EXPECT_EQ(whole.value(), 0u);
}
