/*
 * Checks how PitTable loads a PIT image and compares itself against raw bytes, using images built
 * by makePit and then patched in place. The offsets follow the layout these tests assert: a
 * 28-byte header with the magic at byte 0 and the signed entry count at byte 4. After the header
 * come 132-byte entries: nine 32-bit words, then three 32-byte names at entry offsets 36, 68 and
 * 100. load fills magic, count and entries. sameAs says whether given bytes hold the same table;
 * it leaves its reason empty for a mere difference and sets it for data too short for its count.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "emulator/PitImage.h"
#include "format/PitTable.h"

using namespace tavi;

namespace {

using Bytes = std::vector<uint8_t>;

const char* raw(const Bytes& b) { return reinterpret_cast<const char*>(b.data()); }

// Two entries. The first sets words 3 to 8 each to its own index, so that any one of them can
// later be changed alone. The second has partition id -1 and an extraName, which the load test
// reads back.
std::vector<PitPartition> partitions()
{
    PitPartition boot = pitPartition(1, "boot.img");
    boot.entryName = "BOOT";
    boot.word3 = 3;
    boot.word4 = 4;
    boot.word5 = 5;
    boot.word6 = 6;
    boot.word7 = 7;
    boot.word8 = 8;
    PitPartition modem = pitPartition(-1, "modem.bin", 1, 3);
    modem.extraName = "radio";
    return {boot, modem};
}

// A failed load is recorded by EXPECT_TRUE, but the test carries on with whatever the table holds.
PitTable loaded(const Bytes& pit)
{
    PitTable table;
    EXPECT_TRUE(table.load(raw(pit), pit.size()));
    return table;
}

TEST(PitTable, LoadCopiesHeaderAndEntries)
{
    Bytes pit = makePit(partitions(), 0xabcdef01u);
    PitTable table = loaded(pit);
    EXPECT_EQ(table.magic, 0xabcdef01u);
    EXPECT_EQ(table.count, 2);
    ASSERT_EQ(table.entries.size(), 2u);
    // 2 * 132 bytes from offset 28: entries are kept byte for byte as they lie in the image.
    EXPECT_EQ(std::memcmp(table.entries.data(), pit.data() + 28, 2 * 132), 0);
    EXPECT_EQ(table.entries[1].partitionId, -1);
    EXPECT_STREQ(table.entries[1].fileName, "modem.bin");
    EXPECT_EQ(table.entries[1].binaryType, 1u);
}

TEST(PitTable, CountOfZeroOrLessMeansNoEntries)
{
    for (int32_t count : {0, -1, -5}) {
        // An image with no entries is just the header. The count is then overwritten, so a zero or
        // negative count must give no entries, never a huge size.
        Bytes pit = makePit({}, 7);
        std::memcpy(pit.data() + 4, &count, 4);
        PitTable table = loaded(pit);
        EXPECT_EQ(table.count, count);
        EXPECT_TRUE(table.entries.empty());
        EXPECT_TRUE(table.sameAs(raw(pit), pit.size()));
    }
}

TEST(PitTable, SameAsComparesEveryFieldButWordFiveAndTheHeaderRest)
{
    const Bytes original = makePit(partitions());
    const PitTable table = loaded(original);

    struct Change {
        const char* name;
        std::function<void(Bytes&)> apply;
        bool same;
    };
    // Each helper returns a patch. word writes a 32-bit value at 28 + 132 * entry + 4 * index, so
    // word(1, 2, 9) lands at byte 28 + 132 + 8 = 168. text zeroes a 32-byte name field before
    // copying the new name in.
    auto word = [](size_t entry, size_t index, uint32_t v) {
        return [=](Bytes& b) { std::memcpy(b.data() + 28 + 132 * entry + 4 * index, &v, 4); };
    };
    auto text = [](size_t entry, size_t offset, const std::string& t) {
        return [=](Bytes& b) {
            std::memset(b.data() + 28 + 132 * entry + offset, 0, 32);
            std::memcpy(b.data() + 28 + 132 * entry + offset, t.data(), t.size());
        };
    };
    const std::vector<Change> changes = {
        {"word5", word(0, 5, 99), true},
        {"header rest", [](Bytes& b) { std::memset(b.data() + 8, 0x5a, 20); }, true},
        {"leftovers after a name's NUL", [](Bytes& b) { std::memset(b.data() + 28 + 68 + 9, 'z', 23); }, true},
        {"magic", [](Bytes& b) { b[0] ^= 1; }, false},
        {"count", [](Bytes& b) { b[4] = 1; }, false},
        {"binaryType", word(1, 0, 2), false},
        {"deviceType", word(1, 1, 4), false},
        {"partitionId", word(1, 2, 9), false},
        {"word3", word(0, 3, 0), false},
        {"word4", word(0, 4, 0), false},
        {"word6", word(0, 6, 0), false},
        {"word7", word(0, 7, 0), false},
        {"word8", word(0, 8, 0), false},
        {"entryName", text(0, 36, "boot"), false},
        {"fileName", text(0, 68, "BOOT.IMG"), false},
        {"extraName", text(1, 100, "radio2"), false},
        {"entry order",
         [](Bytes& b) {
             // Swaps the two entries: bytes 28 to 159 are entry 0 and bytes 160 to 291 are entry
             // 1. The same entries in another order must not compare as the same.
             Bytes first(b.begin() + 28, b.begin() + 160);
             std::copy(b.begin() + 160, b.begin() + 292, b.begin() + 28);
             std::copy(first.begin(), first.end(), b.begin() + 160);
         },
         false},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        Bytes other = original;
        c.apply(other);
        std::string reason;
        EXPECT_EQ(table.sameAs(raw(other), other.size(), &reason), c.same);
        // A content difference makes sameAs return false without a reason; the reason is kept for
        // data it cannot read, as the short-data test shows.
        EXPECT_TRUE(reason.empty());
    }
}

TEST(PitTable, NamesWithoutNulEndAtTheirField)
{
    // 32 characters fill each name field and leave no NUL, so the comparison must stop at the
    // field's end instead of running into the next field.
    const std::string full(32, 'n');
    std::vector<PitPartition> parts = {pitPartition(1, full)};
    parts[0].entryName = full;
    parts[0].extraName = full;
    Bytes pit = makePit(parts);
    PitTable table = loaded(pit);
    EXPECT_TRUE(table.sameAs(raw(pit), pit.size()));

    Bytes shorter = pit;
    // Byte 127 is the last byte of entry 0's fileName. Zeroing it shortens the name to 31
    // characters, which must count as a change.
    shorter[28 + 68 + 31] = 0;
    EXPECT_FALSE(table.sameAs(raw(shorter), shorter.size()));
}

TEST(PitTable, DataTooShortForItsCountIsRefusedWithAReason)
{
    const Bytes pit = makePit(partitions());
    const PitTable table = loaded(pit);
    struct Case {
        size_t length;
        std::string reason;
    };
    // Lengths 0 and 27 are short of the 28-byte header. Lengths 28 and 291 hold the header but not
    // the 28 + 2 * 132 = 292 bytes that two entries need.
    const std::vector<Case> cases = {
        {0, "Invalid PIT : 0 bytes hold no header"},
        {27, "Invalid PIT : 27 bytes hold no header"},
        {291, "Invalid PIT : 2 entries need 292 bytes, only 291 given"},
        {28, "Invalid PIT : 2 entries need 292 bytes, only 28 given"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        PitTable fresh;
        std::string reason;
        EXPECT_FALSE(fresh.load(raw(pit), c.length, &reason));
        EXPECT_EQ(reason, c.reason);
        // A refused load leaves a fresh table with count 0 and no entries.
        EXPECT_EQ(fresh.count, 0);
        EXPECT_TRUE(fresh.entries.empty());

        reason.clear();
        // sameAs refuses data too short to read with the same reason load gives.
        EXPECT_FALSE(table.sameAs(raw(pit), c.length, &reason));
        EXPECT_EQ(reason, c.reason);
    }

    // A huge count never reads past the data.
    Bytes lying = pit;
    int32_t count = 0x7fffffff;
    std::memcpy(lying.data() + 4, &count, 4);
    std::string reason;
    PitTable fresh;
    EXPECT_FALSE(fresh.load(raw(lying), lying.size(), &reason));
    // The byte need is computed wide enough not to wrap: 28 + 132 * 2147483647 = 283467841432.
    EXPECT_EQ(reason, "Invalid PIT : 2147483647 entries need 283467841432 bytes, only 292 given");

    // Extra bytes after the entries are ignored.
    Bytes padded = pit;
    padded.resize(pit.size() + 100, 0xee);
    // Bytes after the last entry are not read, so the padded image loads to a table equal to the
    // unpadded one.
    EXPECT_TRUE(loaded(padded).sameAs(raw(pit), pit.size()));
}

} // namespace
