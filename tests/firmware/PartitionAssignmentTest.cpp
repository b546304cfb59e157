// Tying images to the entries of the device's PIT by file name.
#include <gtest/gtest.h>

#include "emulator/PitImage.h"
#include "format/PitTable.h"
#include "package/FirmwareData.h"
#include "package/FirmwareRun.h"
#include "support/CaptureLog.h"
#include "support/Console.h"

using namespace tavi;

namespace {

// One image for a case: its name, and whether the run treats it as LZ4-compressed through
// info.lz4.compressed.
struct Image {
    std::string name;
    bool compressed = false;
};

// The three words an image ends up with.
struct Words {
    int32_t binaryType;
    int32_t deviceType;
    int32_t partitionId;
    // The defaulted equality compares all three words, so one EXPECT_EQ checks binary type, device
    // type and partition id together.
    bool operator==(const Words&) const = default;
};

// Lets gtest print both sides as {binaryType, deviceType, partitionId} when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Words& w)
{
    return out << "{" << w.binaryType << ", " << w.deviceType << ", " << w.partitionId << "}";
}

// The words the cases expect for an image that no PIT entry matched: both types 0 and partition id
// -1.
constexpr Words UNTOUCHED = {0, 0, -1};

// With the default types, a matched entry gives words such as {0, 2, id}, as in the
// compressed-image case that expects {0, 2, 3}.
PitPartition entry(int32_t id, const std::string& fileName, uint32_t binaryType = 0, uint32_t deviceType = 2)
{
    return pitPartition(id, fileName, binaryType, deviceType);
}

struct Case {
    const char* what;
    std::vector<Image> images;
    std::vector<PitPartition> pit;
    // The value assignPartitions must return for the case.
    bool assigned;
    std::vector<Words> words;  // per image, after the call
    // The exact stdout expected: an "Unassigned file" line for the image where assignment stopped,
    // or nothing.
    std::string output;
};

TEST(PartitionAssignment, ByFileName)
{
    const std::string longName(32, 'n');  // fills its field without a NUL
    // In "negative entry still gets the fallback", boot.img first meets the entry with id -1, yet
    // the .ext4 entry with id 9 supplies words {4, 2, 9} and the call returns true. In "first
    // entry wins", with no .ext4 entry, it ends at {0, 2, -1} and returns false.
    const Case cases[] = {
        {"exact name", {{"boot.img"}}, {entry(2, "recovery.img"), entry(5, "boot.img", 1, 8)}, true, {{1, 8, 5}}, ""},
        {"img falls back to .ext4", {{"system.img"}}, {entry(3, "system.img.ext4", 0, 4)}, true, {{0, 4, 3}}, ""},
        {"compressed image without its last extension", {{"system.img.lz4", true}}, {entry(3, "system.img")}, true,
         {{0, 2, 3}}, ""},
        {"compressed image never falls back", {{"system.img.lz4", true}}, {entry(3, "system.img.ext4")}, false,
         {UNTOUCHED}, "Unassigned file : system.img.lz4\n"},
        {"raw image named like LZ4 keeps its name", {{"system.img.lz4"}}, {entry(3, "system.img")}, false,
         {UNTOUCHED}, "Unassigned file : system.img.lz4\n"},
        {"extension test is case-sensitive", {{"cache.IMG"}}, {entry(4, "cache.IMG.ext4")}, false, {UNTOUCHED},
         "Unassigned file : cache.IMG\n"},
        {"names are compared exactly", {{"boot.img"}}, {entry(1, "BOOT.IMG"), entry(2, "boot.im")}, false,
         {UNTOUCHED}, "Unassigned file : boot.img\n"},
        {"negative partition id is unassigned but keeps its words", {{"modem.bin"}}, {entry(-1, "modem.bin", 1, 8)},
         false, {{1, 8, -1}}, "Unassigned file : modem.bin\n"},
        {"first entry wins", {{"boot.img"}}, {entry(-1, "boot.img"), entry(7, "boot.img")}, false, {{0, 2, -1}},
         "Unassigned file : boot.img\n"},
        {"negative entry still gets the fallback", {{"boot.img"}}, {entry(-1, "boot.img", 3), entry(9, "boot.img.ext4", 4)},
         true, {{4, 2, 9}}, ""},
        {"first .ext4 entry wins too", {{"data.img"}}, {entry(6, "data.img.ext4", 1), entry(8, "data.img.ext4", 2)}, true,
         {{1, 2, 6}}, ""},
        {"name that fills the whole field", {{longName}, {longName + "x"}}, {entry(4, longName)}, false,
         {{0, 2, 4}, UNTOUCHED}, "Unassigned file : " + longName + "x\n"},
        {"PIT without entries", {{"boot.img"}}, {}, false, {UNTOUCHED}, "Unassigned file : boot.img\n"},
        {"no images", {}, {}, true, {}, ""},
        {"images after an unassigned one are not looked at", {{"boot.img"}, {"lost.bin"}, {"recovery.img"}},
         {entry(1, "boot.img"), entry(2, "recovery.img")}, false, {{0, 2, 1}, UNTOUCHED, UNTOUCHED},
         "Unassigned file : lost.bin\n"},
    };
    // Each case builds its own image set, run and PIT, so no state carries from one case to the
    // next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogModes modes;
        FirmwareData::Parts parts;
        for (const Image& image : c.images) {
            FirmwareInfo info;
            info.name = image.name;
            info.lz4.compressed = image.compressed;
            parts.images.push_back(info);
        }
        const FirmwareData set(std::move(parts));
        FirmwareRun firmware(set);
        const std::vector<uint8_t> bytes = makePit(c.pit);
        PitTable pit;
        // ASSERT returns from the whole test, so a PIT that fails to load also skips every later
        // case.
        ASSERT_TRUE(pit.load(reinterpret_cast<const char*>(bytes.data()), bytes.size()));

        // Capturing only around the call keeps the compared output to what assignPartitions
        // prints.
        testing::internal::CaptureStdout();
        EXPECT_EQ(firmware.assignPartitions(pit, console()), c.assigned);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
        // Checking the count first keeps imageAt(i) inside the run's images.
        ASSERT_EQ(firmware.imageCount(), c.words.size());
        for (size_t i = 0; i < c.words.size(); ++i) {
            const PlannedImage& planned = firmware.imageAt(i);
            // The streamed name shows which image had the wrong words.
            EXPECT_EQ((Words{planned.binaryType, planned.deviceType, planned.partitionId}), c.words[i])
                << planned.listed().name;
        }
    }
}

// An empty PitTable that was never loaded matches no image, so the single image stays unassigned.
// In multi-device mode, the line printed for it carries the "FirmwareData: " prefix.
TEST(PartitionAssignment, UnassignedLineCarriesTheFirmwareTagWithSeveralDevices)
{
    LogModes modes;
    Log::setMultiDeviceMode(true);
    FirmwareInfo info;
    info.name = "boot.img";
    FirmwareData::Parts parts;
    parts.images = {info};
    const FirmwareData set(std::move(parts));
    FirmwareRun firmware(set);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(firmware.assignPartitions(PitTable{}, console()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "FirmwareData: Unassigned file : boot.img\n");
}

} // namespace
