// The device-information block of version-4 devices and the model check
// against the verified manifest.
#include "protocol/EngineHarness.h"

#include "emulator/DeviceInfoImage.h"
#include "protocol/RequestCommand.h"

using namespace tavi;

namespace {

using Lines = std::vector<std::string>;
using Names = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

// Every refused check ends with these two lines, after the check's own messages.
const Lines REFUSED = {"Fail Initialize Connection", "Close Connection"};

// Wraps makeDeviceInfoBlock with the default magic that the engine accepts. Passing another magic
// makes the block invalid.
Bytes block(const std::vector<std::pair<int32_t, std::string>>& items, uint32_t magic = 0x12345678u)
{
    return makeDeviceInfoBlock(items, magic);
}

void putWord(Bytes& bytes, size_t at, uint32_t word)
{
    // Stores the word little-endian at offset at. The caller must leave four bytes there.
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(word >> (8 * i));
}

// A block whose count, entries or texts reach past what the device sends.
Bytes withWord(Bytes bytes, size_t at, uint32_t word)
{
    putWord(bytes, at, word);
    return bytes;
}

// Only version-4 devices are asked for the device-information block.
Config version4(Bytes deviceInfo)
{
    Config config;
    config.protocolVersion = 4;
    config.deviceInfoBlock = std::move(deviceInfo);
    return config;
}

struct Case {
    const char* what;
    std::string manifestModel;
    Bytes block;
    bool passes;
    Lines messages;  // the check's own lines, before the run's reaction
};

TEST(DeviceInfoCheck, ModelOfTheBlockAgainstTheManifest)
{
    // In this block the count sits at offset 4 and the first entry's text offset at offset 12.
    // withWord patches these in the cases below.
    const Bytes abc = block({{0, "ABC-123"}});
    // The model is compared with the part of the manifest model before its first underscore,
    // exactly and case-sensitively. A wrong magic is reported before any manifest problem.
    // 0xffffffff and 0xfffffff8 are -1 and -8 as signed words.
    const Case cases[] = {
        {"model before the first underscore", "ABC-123_EUR_XX", abc, true, {}},
        {"longer device model", "ABC-123_EUR_XX", block({{0, "ABC-123X"}}), false,
         {"FAIL! Model dismatch fail", "ABC-123X", "ABC-123"}},
        {"case differs", "ABC-123_EUR_XX", block({{0, "abc-123"}}), false,
         {"FAIL! Model dismatch fail", "abc-123", "ABC-123"}},
        {"manifest model without underscore", "ABC-123", abc, true, {}},
        {"manifest model without underscore, shorter device model", "ABC-123", block({{0, "ABC"}}), false,
         {"FAIL! Model dismatch fail", "ABC", "ABC-123"}},
        {"model is the entry with id 0", "ABC-123_EUR_XX", block({{3, "SERIAL-9"}, {0, "ABC-123"}}), true, {}},
        {"no verified manifest", "", abc, false, {"FAIL! SHA256 is invalid"}},
        {"manifest check failed", "NOTAPPLIED", abc, false, {"FAIL! SHA256 is invalid"}},
        {"wrong magic comes first", "", block({{0, "ABC-123"}}, 0x12345679u), false, {"Invalid Data"}},
        {"count 0", "ABC-123_EUR_XX", block({}), false, {"FAIL! Invalid DEVINFO"}},
        {"negative count", "ABC-123_EUR_XX", withWord(abc, 4, 0xffffffffu), false, {"FAIL! Invalid DEVINFO"}},
        {"no entry with id 0", "ABC-123_EUR_XX", block({{1, "ABC-123"}, {2, "X"}}), false, {"FAIL! Invalid DEVINFO"}},
        // Counts, offsets and texts that reach past the bytes received.
        {"empty block", "ABC-123_EUR_XX", {}, false, {"Invalid Data"}},
        {"block shorter than its header", "ABC-123_EUR_XX", Bytes(abc.begin(), abc.begin() + 6), false,
         {"Invalid Data"}},
        {"count beyond the block", "ABC-123_EUR_XX", withWord(block({{1, "X"}}), 4, 1000000), false, {"Invalid Data"}},
        {"text offset beyond the block", "ABC-123_EUR_XX", withWord(abc, 12, 5000), false, {"Invalid Data"}},
        {"negative text offset", "ABC-123_EUR_XX", withWord(abc, 12, 0xfffffff8u), false, {"Invalid Data"}},
        {"model without its NUL", "ABC-123_EUR_XX", Bytes(abc.begin(), abc.end() - 1), false, {"Invalid Data"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h(version4(c.block));
        h.useModel(c.manifestModel);
        EXPECT_EQ(h.download(), c.passes);
        Lines expected = {"Setup Connection", "initializeConnection"};
        expected.insert(expected.end(), c.messages.begin(), c.messages.end());
        if (c.passes) {
            EXPECT_EQ(h.count("105/2"), 1u);
            EXPECT_EQ(h.count("101/1"), 1u);
            // When the check passes, only the first two lines are fixed; the PIT request follows.
            EXPECT_EQ(Lines(h.lines.begin(), h.lines.begin() + 2), expected);
            EXPECT_EQ(h.lines[2], "Receive PIT Info");
        } else {
            // The device is closed without any PIT request.
            expected.insert(expected.end(), REFUSED.begin(), REFUSED.end());
            EXPECT_EQ(h.lines, expected);
            EXPECT_EQ(h.count("105/2"), 0u);
            EXPECT_EQ(h.count("101/1"), 0u);
            EXPECT_TRUE(h.device.closed());
        }
    }
}

TEST(DeviceInfoCheck, MismatchLinesCarryTheFirmwareTagWithSeveralDevices)
{
    Harness h(version4(block({{0, "ABC-123X"}})));
    h.useModel("ABC-123_EUR_XX");
    Log::setMultiDeviceMode(true);
    EXPECT_FALSE(h.download());
    Log::setMultiDeviceMode(false);
    // With several devices, the check's lines carry the "FirmwareData: " tag rather than the
    // device path.
    EXPECT_EQ(Lines(h.lines.begin() + 2, h.lines.begin() + 5),
              (Lines{"FirmwareData: FAIL! Model dismatch fail", "FirmwareData: ABC-123X", "FirmwareData: ABC-123"}));
}

TEST(DeviceInfoCheck, BlockComesInChunksOfFiveHundredBytes)
{
    // 1200 bytes: a long item first, the model at the very end.
    Bytes info = block({{7, std::string(1200 - 8 - 24 - 1 - 8, 'x')}, {0, "ABC-123"}});
    // 1200 = 8 bytes of header, 2 × 12 bytes of entries, the filler text and its NUL, then
    // "ABC-123" and its NUL in 8 bytes. That makes the filler 1159 characters.
    ASSERT_EQ(info.size(), 1200u);
    Harness h(version4(info));
    h.useModel("ABC-123_EUR_XX");
    EXPECT_TRUE(h.download());

    Names sent = h.requests();
    auto first = std::find(sent.begin(), sent.end(), "105/0");
    ASSERT_NE(first, sent.end());
    // Size first ("105/0"), then one "105/1" per chunk, then the end request ("105/2").
    EXPECT_EQ(Names(first, first + 5), (Names{"105/0", "105/1", "105/1", "105/1", "105/2"}));
    std::vector<int32_t> indexes;
    for (const auto& r : h.device.requests()) {
        if (r.command == commandId(RequestCommand::DeviceInfo) && r.subCommand == 1) indexes.push_back(r.params[0]);
    }
    // Each "105/1" carries the chunk index as its first parameter.
    EXPECT_EQ(indexes, (std::vector<int32_t>{0, 1, 2}));
    std::vector<size_t> chunks;
    for (const auto& e : h.device.events()) {
        if (e.kind == Kind::Chunk) chunks.push_back(e.length);
    }
    // The 1200 bytes come back as 500 + 500 + 200.
    EXPECT_EQ(std::vector<size_t>(chunks.begin(), chunks.begin() + 3), (std::vector<size_t>{500, 500, 200}));
}

TEST(DeviceInfoCheck, TransferFailures)
{
    // The same 1200-byte block as above, so a full transfer needs three chunk requests.
    Bytes info = block({{7, std::string(1200 - 8 - 24 - 1 - 8, 'x')}, {0, "ABC-123"}});
    Reply silent;
    silent.silent = true;
    struct Failure {
        const char* what;
        Config config;
        Lines tail;
        size_t chunkRequests;
    } cases[] = {
        {"size request refused", withFaults({{commandId(RequestCommand::DeviceInfo), 0, 1, Reply::error(-3)}}, version4(info)),
         {"Fail request receive -3", "Fail Initialize Connection", "Close Connection"}, 0},
        // The analysis works on the two chunks that arrived; the model is
        // in the third.
        {"third chunk never comes", withFaults({{commandId(RequestCommand::DeviceInfo), 1, 3, silent}}, version4(info)),
         {"Invalid Data", "Fail Initialize Connection", "Close Connection"}, 3},
        {"end request refused", withFaults({{commandId(RequestCommand::DeviceInfo), 2, 1, Reply::error(-1)}}, version4(info)),
         {"Fail request receive -1", "Fail Initialize Connection", "Close Connection"}, 3},
        // Larger than 1 MiB: refused without a word and without a chunk.
        {"block over the limit", version4(Bytes(1048577, 0)), {"initializeConnection", "Fail Initialize Connection",
                                                               "Close Connection"}, 0},
    };
    // chunkRequests counts "105/1" requests sent. A silent third chunk still counts as sent,
    // although only two chunks arrive.
    for (const Failure& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h(c.config);
        h.useModel("ABC-123_EUR_XX");
        EXPECT_FALSE(h.download());
        EXPECT_EQ(Lines(h.lines.end() - static_cast<std::ptrdiff_t>(c.tail.size()), h.lines.end()), c.tail);
        EXPECT_EQ(h.count("105/1"), c.chunkRequests);
        EXPECT_EQ(h.count("101/1"), 0u);
    }
}

TEST(DeviceInfoCheck, DevicesBelowVersionFourAreNotAsked)
{
    for (int version : {1, 2, 3}) {
        Config config;
        config.protocolVersion = version;
        // The block names another model, and there is no manifest, yet versions 1 to 3 pass
        // because the block is never requested.
        config.deviceInfoBlock = block({{0, "OTHER"}});
        Harness h(config);
        EXPECT_TRUE(h.download()) << version;  // no manifest needed either
        EXPECT_EQ(h.count("105/0"), 0u);
    }
}

} // namespace
