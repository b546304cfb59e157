// The emulated download-mode device itself: what it does with image parts,
// its stores, and its other answers. Driven through the engine's packet
// layer, the way the upload and the queries will drive it.
#include "protocol/EngineHarness.h"

#include <cstdlib>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <unistd.h>

#include "emulator/BackgroundWriter.h"
#include "emulator/DeviceInfoImage.h"
#include "emulator/FilePartitionStore.h"
#include "emulator/MemoryPartitionStore.h"
#include "protocol/RequestCommand.h"
#include "support/Console.h"

using namespace tavi;

namespace {

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

// Size of one full data packet. sendPackets cuts every stream into pieces of this size.
constexpr size_t MiB = 1048576;

// Reads the whole file as bytes. A file that cannot be opened gives an empty vector.
Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Half text that compresses, half noise that LZ4 stores as it is.
Bytes sampleImage(size_t size)
{
    // Alternating 50000-byte stretches: even stretches repeat the 14 characters of the text, and
    // odd stretches take the low byte of an mt19937 seeded with 42. The image is therefore the
    // same on every run.
    Bytes image(size);
    std::mt19937 random(42);
    for (size_t i = 0; i < size; ++i) {
        bool noise = (i / 50000) % 2 == 1;
        image[i] = noise ? static_cast<uint8_t>(random()) : static_cast<uint8_t>("download mode "[i % 14]);
    }
    return image;
}

// Reads a little-endian 32-bit word from p[0..3].
uint32_t word(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16
        | static_cast<uint32_t>(p[3]) << 24;
}

// An LZ4 frame made by the lz4 tool, cut into its blocks as stored.
struct Lz4Frame {
    std::vector<Bytes> blocks;  // size word, data and checksum of each block
    // Set when the frame flags call for a 4-byte checksum after each block.
    bool checksums = false;
    // Set when any block has the high bit of its size word, meaning it is stored uncompressed.
    bool hasStoredBlock = false;
};

// Runs the lz4 command-line tool, which must be on PATH, then cuts the frame into blocks. The
// blocks start after the 4-byte magic, the two flag bytes, an 8-byte content size if flag 0x08 is
// set, a 4-byte dictionary id if flag 0x01 is set, and the 1-byte header checksum.
Lz4Frame compress(const TempDir& dir, const Bytes& image, const std::string& options)
{
    std::string in = dir.file("image.raw", image);
    std::string out = dir.path + "/image.lz4";
    std::string command = "lz4 -q -f --content-size " + options + " " + in + " " + out;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    Bytes frame = readFile(out);
    Lz4Frame result;
    uint8_t flags = frame[4];
    result.checksums = (flags & 0x10) != 0;
    size_t pos = 4 + 2 + ((flags & 0x08) ? 8 : 0) + ((flags & 0x01) ? 4 : 0) + 1;
    while (pos + 4 <= frame.size()) {
        uint32_t w = word(&frame[pos]);
        // A zero size word marks the end of the blocks, so any content checksum after it is left
        // out.
        if (w == 0) break;
        result.hasStoredBlock |= (w & 0x80000000u) != 0;
        // Each block takes its 4-byte size word, plus the size without the stored bit, plus 4
        // bytes when checksums are on.
        size_t length = 4 + (w & 0x7fffffffu) + (result.checksums ? 4 : 0);
        result.blocks.emplace_back(frame.begin() + static_cast<std::ptrdiff_t>(pos),
                                   frame.begin() + static_cast<std::ptrdiff_t>(pos + length));
        pos += length;
    }
    return result;
}

// Sends one part's stream in full data packets.
bool sendPackets(DownloadEngine& engine, const Bytes& stream)
{
    std::vector<char> packet(MiB);
    for (size_t at = 0; at < stream.size(); at += MiB) {
        size_t n = std::min(MiB, stream.size() - at);
        std::memcpy(packet.data(), stream.data() + at, n);
        // The last packet is shorter whenever the stream is not a multiple of 1 MiB.
        if (!engine.sendData(packet.data(), static_cast<int>(n))) return false;
    }
    return true;
}

struct Target {
    // These defaults target partition 1, which the default PIT names boot.img, with binary type 0
    // and device type 2.
    int32_t binaryType = 0;
    int32_t deviceType = 2;
    int32_t partitionId = 1;
};

bool sendRawPart(DownloadEngine& engine, const Bytes& data, bool last, Target t = {}, int32_t declared = -1)
{
    int32_t size = static_cast<int32_t>(data.size());
    // Rounds the size up to a multiple of 0x20000. For example, 300000 becomes 262144 + 131072 =
    // 393216, the figure in the mismatch message below.
    int32_t announced = static_cast<int32_t>(((size - 1) & ~0x1ffff) + 0x20000);
    // The parameters carry the part's size (or declared, when given), the three target numbers,
    // and 1 for the last part.
    int params[8] = {0, declared < 0 ? size : declared, t.binaryType, t.deviceType, t.partitionId, last ? 1 : 0, 0, 0};
    // Sends "102/0", then "102/2" with the rounded size, then the data packets, then "102/3". &&
    // stops at the first failure.
    return engine.requestAndResponse(RequestCommand::FileTransfer, 0, nullptr, 0)
        && engine.requestAndResponse(RequestCommand::FileTransfer, 2, nullptr, announced) && sendPackets(engine, data)
        && engine.requestAndResponse(RequestCommand::FileTransfer, 3, nullptr, params);
}

// Sends the frame's blocks as parts of blocksPerPart blocks.
bool sendCompressed(DownloadEngine& engine, const Lz4Frame& frame, size_t imageSize, size_t blockSize,
                    size_t blocksPerPart, Target t = {})
{
    size_t sent = 0;
    for (size_t first = 0; first < frame.blocks.size(); first += blocksPerPart) {
        Bytes stream;
        size_t count = std::min(blocksPerPart, frame.blocks.size() - first);
        for (size_t i = first; i < first + count; ++i) stream.insert(stream.end(), frame.blocks[i].begin(), frame.blocks[i].end());
        // Each part covers blocksPerPart decompressed blocks, capped by what remains of the image.
        // For example, 300000 bytes in 65536-byte blocks, two per part, gives 131072, 131072 and
        // 37856.
        size_t image = std::min(count * blockSize, imageSize - sent);
        sent += image;
        int sizes[8] = {static_cast<int>(stream.size()), static_cast<int>(image), 0, 0, 0, 0, 0, 0};
        // The part is marked last once the image bytes sent reach imageSize.
        int end[8] = {0, static_cast<int>(image), t.binaryType, t.deviceType, t.partitionId, sent == imageSize ? 1 : 0, 0, 0};
        // Compressed parts use "102/5", then "102/6" with the stream size and the image size, then
        // "102/7" in place of "102/3".
        if (!engine.requestAndResponse(RequestCommand::FileTransfer, 5, nullptr, 0)
            || !engine.requestAndResponse(RequestCommand::FileTransfer, 6, nullptr, sizes) || !sendPackets(engine, stream)
            || !engine.requestAndResponse(RequestCommand::FileTransfer, 7, nullptr, end)) {
            return false;
        }
    }
    return true;
}

// Bit 15 on, so the device offers compressed transfer.
Config compressing()
{
    Config config;
    config.compressedSupport = true;
    return config;
}

TEST(EmulatedDevice, RawImageInPartsLandsInItsPartition)
{
    auto store = std::make_shared<MemoryPartitionStore>();
    DownloadModeDevice device(Config{}, store);
    FirmwareData firmware;
    DownloadEngine engine(std::make_unique<EmulatedUsbDevice>(device), DEVICE_PATH, firmware, console());

    Bytes image = sampleImage(1600000);
    Bytes first(image.begin(), image.begin() + MiB);
    Bytes second(image.begin() + MiB, image.end());
    // 1600000 bytes go in two parts: 1048576 bytes, then 551424 bytes with the last flag.
    ASSERT_TRUE(sendRawPart(engine, first, false));
    ASSERT_TRUE(sendRawPart(engine, second, true));
    ASSERT_TRUE(store->has(1));
    EXPECT_EQ(store->content(1), image);
    ASSERT_EQ(store->commits().size(), 2u);
    EXPECT_EQ(store->commits()[0].size, MiB);
    EXPECT_FALSE(store->commits()[0].lastPart);
    EXPECT_EQ(store->commits()[1].target.fileName, "boot.img");
    EXPECT_TRUE(device.errors().empty());

    // Modem partition: binary type 1 in the default PIT.
    ASSERT_TRUE(sendRawPart(engine, Bytes(10, 7), true, {1, 2, 5}));
    EXPECT_EQ(store->content(5), Bytes(10, 7));
}

TEST(EmulatedDevice, DecodesLz4PartsWithAndWithoutBlockChecksums)
{
    TempDir dir;
    const Bytes image = sampleImage(300000);
    for (const char* options : {"-B4", "-B4 -BX", "-B5 -BX"}) {
        SCOPED_TRACE(options);
        // For the lz4 tool, -B4 means 64 KiB blocks and -B5 means 256 KiB blocks. -BX adds block
        // checksums.
        size_t blockSize = std::string(options).rfind("-B5", 0) == 0 ? 262144 : 65536;
        Lz4Frame frame = compress(dir, image, options);
        EXPECT_EQ(frame.checksums, std::string(options).find("-BX") != std::string::npos);
        // The noise stretches make the tool store at least one block as it is.
        EXPECT_TRUE(frame.hasStoredBlock);

        auto store = std::make_shared<MemoryPartitionStore>();
        DownloadModeDevice device(compressing(), store);
        FirmwareData firmware;
        DownloadEngine engine(std::make_unique<EmulatedUsbDevice>(device), DEVICE_PATH, firmware, console());
        ASSERT_TRUE(sendCompressed(engine, frame, image.size(), blockSize, 2));
        ASSERT_TRUE(store->has(1));
        EXPECT_EQ(store->content(1), image);
        EXPECT_TRUE(device.errors().empty()) << device.errors().front();
    }
}

TEST(EmulatedDevice, RefusesPartsThatDoNotAddUp)
{
    TempDir dir;
    const Bytes image = sampleImage(200000);
    const Lz4Frame frame = compress(dir, image, "-B4 -BX");
    Lz4Frame corrupt = frame;
    corrupt.blocks[1][10] ^= 0xff;  // the second block no longer matches its checksum
    Lz4Frame unchecked = compress(dir, image, "-B4");
    unchecked.blocks[0][4] = 0xff;  // the first token now asks for more than the block holds

    struct Case {
        const char* name;
        std::function<bool(DownloadEngine&)> send;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"size other than announced", [&](DownloadEngine& e) { return sendRawPart(e, Bytes(300000, 1), true, {}, 100); },
         "102/3 names 100 bytes, 102/2 announced 393216"},
        {"partition not in the PIT", [&](DownloadEngine& e) { return sendRawPart(e, Bytes(10, 1), true, {0, 2, 42}); },
         "no partition 42 in the PIT"},
        {"types that are not the partition's", [&](DownloadEngine& e) { return sendRawPart(e, Bytes(10, 1), true, {1, 2, 1}); },
         "partition 1 has other types than 102/3 names"},
        {"block checksum wrong", [&](DownloadEngine& e) { return sendCompressed(e, corrupt, image.size(), 65536, 8); },
         "LZ4 stream: block checksum mismatch at stream byte"},
        {"block that does not decode", [&](DownloadEngine& e) { return sendCompressed(e, unchecked, image.size(), 65536, 8); },
         "LZ4 stream: block ending at stream byte"},
        {"fewer image bytes than the stream holds",
         [&](DownloadEngine& e) {
             // One block holds 65536 image bytes, but the part declares only 1000.
             Lz4Frame one = frame;
             one.blocks.resize(1);
             return sendCompressed(e, one, 1000, 65536, 1);
         },
         "LZ4 stream: block ending at stream byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = std::make_shared<MemoryPartitionStore>();
        DownloadModeDevice device(compressing(), store);
        FirmwareData firmware;
        DownloadEngine engine(std::make_unique<EmulatedUsbDevice>(device), DEVICE_PATH, firmware, console());
        Lines lines = captureLines([&] { EXPECT_FALSE(c.send(engine)); });
        // Every refusal reaches the engine as reply -1. The device keeps the reason, and the store
        // stays untouched.
        EXPECT_EQ(lines.at(0), "Fail request receive -1");
        ASSERT_FALSE(device.errors().empty());
        EXPECT_EQ(device.errors().back().rfind(c.error, 0), 0u) << device.errors().back();
        EXPECT_TRUE(store->partitions().empty());
        EXPECT_TRUE(store->commits().empty());
    }

    // A device that did not offer compressed transfer refuses it.
    DownloadModeDevice plain(Config{});
    FirmwareData firmware;
    DownloadEngine engine(std::make_unique<EmulatedUsbDevice>(plain), DEVICE_PATH, firmware, console());
    // Without bit 15, "102/5" is refused.
    captureLines([&] { EXPECT_FALSE(engine.requestAndResponse(RequestCommand::FileTransfer, 5, nullptr, 0)); });
}

TEST(EmulatedDevice, FileStoreStreamsImagesToFiles)
{
    for (auto writes : {FilePartitionStore::Writes::Inline, FilePartitionStore::Writes::Background}) {
        SCOPED_TRACE(writes == FilePartitionStore::Writes::Inline ? "inline writes" : "background writes");
        TempDir dir;
        auto store = std::make_shared<FilePartitionStore>(dir.path, writes);
        DownloadModeDevice device(Config{}, store);
        FirmwareData firmware;
        DownloadEngine engine(std::make_unique<EmulatedUsbDevice>(device), DEVICE_PATH, firmware, console());

        Bytes image = sampleImage(1600000);
        ASSERT_TRUE(sendRawPart(engine, Bytes(image.begin(), image.begin() + MiB), false));
        // A refused part leaves the committed ones alone.
        captureLines([&] { EXPECT_FALSE(sendRawPart(engine, Bytes(5000, 9), false, {}, 200000)); });
        ASSERT_TRUE(sendRawPart(engine, Bytes(image.begin() + MiB, image.end()), true));
        EXPECT_EQ(readFile(store->partitionPath(1)), image);
        // Once the last part is in, no staging directory is left behind.
        EXPECT_FALSE(std::filesystem::exists(dir.path + "/.incoming"));

        // The NAND erase removes every partition.
        ASSERT_TRUE(engine.requestAndResponse(RequestCommand::Connection, 7, nullptr, 0));
        EXPECT_FALSE(std::filesystem::exists(store->partitionPath(1)));
    }
}

TEST(EmulatedDevice, BackgroundWriterKeepsOrderAndReportsAFailedWrite)
{
    TempDir dir;
    std::string path = dir.path + "/out";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    Bytes expected;
    {
        // A small bound makes write() wait for the thread now and then.
        BackgroundWriter writer(3000);
        std::mt19937 random(7);
        for (int i = 0; i < 200; ++i) {
            // Blocks of 1 to 2500 bytes, each filled with its own index, so any reordering changes
            // the file.
            Bytes block(1 + random() % 2500, static_cast<uint8_t>(i));
            writer.write(fd, block.data(), block.size());
            expected.insert(expected.end(), block.begin(), block.end());
        }
        writer.drain();
        EXPECT_EQ(readFile(path), expected);

        // A write that fails is thrown once, by the next call.
        int readOnly = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(readOnly, 0);
        // Writing to a read-only descriptor fails on the writer's thread. The next drain throws
        // the error, and the drain after it does not.
        writer.write(readOnly, expected.data(), 10);
        EXPECT_THROW(writer.drain(), std::runtime_error);
        EXPECT_NO_THROW(writer.drain());
        ::close(readOnly);

        // Blocks queued when the writer goes away are still written.
        writer.write(fd, expected.data(), 100);
    }
    ::close(fd);
    EXPECT_EQ(readFile(path).size(), expected.size() + 100);
}

TEST(EmulatedDevice, TakesOutTrafficInPiecesAsAGadgetDelivers)
{
    auto store = std::make_shared<MemoryPartitionStore>();
    DownloadModeDevice device(Config{}, store);
    // A request packet is 1024 bytes: the command at offset 0, the subcommand at offset 4 and the
    // parameters from offset 8, in the host's byte order.
    auto requestPacket = [](int32_t command, int32_t sub, std::vector<int32_t> params) {
        Bytes packet(1024, 0);
        std::memcpy(&packet[0], &command, 4);
        std::memcpy(&packet[4], &sub, 4);
        for (size_t i = 0; i < params.size(); ++i) std::memcpy(&packet[8 + 4 * i], &params[i], 4);
        return packet;
    };
    // Every response is 8 bytes, and one must be waiting.
    auto answer = [&] {
        EXPECT_TRUE(device.hasPendingIn());
        Bytes in = device.takeIn();
        EXPECT_EQ(in.size(), 8u);
        return in;
    };

    // The handshake: "TAVI" in, "RUMA" out.
    EXPECT_EQ(device.receive("TAVI", 4), 4u);
    EXPECT_EQ(device.takeIn(), (Bytes{'R', 'U', 'M', 'A'}));
    for (const auto& packet : {requestPacket(102, 0, {}), requestPacket(102, 2, {131072})}) {
        EXPECT_EQ(device.expectedOutLength(), 1024u);
        device.receive(packet.data(), packet.size());
        answer();
    }
    EXPECT_EQ(device.phase(), DownloadModeDevice::Phase::DataPacket);
    Bytes data = sampleImage(MiB);
    // The data packet arrives in 16 KiB pieces. The device keeps expecting the rest of 1 MiB and
    // answers nothing until the packet is complete.
    for (size_t at = 0; at < MiB; at += 16384) {
        EXPECT_EQ(device.expectedOutLength(), MiB - at);
        EXPECT_FALSE(device.hasPendingIn());
        device.receive(data.data() + at, 16384);
    }
    answer();  // the acknowledgement
    EXPECT_EQ(device.phase(), DownloadModeDevice::Phase::Command);
    // Ends the part with 70000 bytes, target 0/2/1, marked last. Only the first 70000 bytes of the
    // packet land in partition 1.
    Bytes end = requestPacket(102, 3, {0, 70000, 0, 2, 1, 1});
    device.receive(end.data(), end.size());
    Bytes reply = answer();
    // The response's first word repeats the command, 102.
    EXPECT_EQ(word(reply.data()), 102u);
    EXPECT_EQ(store->content(1), Bytes(data.begin(), data.begin() + 70000));
    EXPECT_TRUE(device.errors().empty());
}

TEST(EmulatedDevice, AnswersTheInformationQueries)
{
    DownloadModeDevice device(Config{});
    EmulatedUsbDevice usb(device);
    // The "DVIF" query is answered with the model and serial text in one read.
    char query[] = "DVIF";
    ASSERT_EQ(usb.write(query, 4, 500), 4);
    char answer[1024] = {};
    int n = usb.read(answer, sizeof answer, 500, true);
    EXPECT_EQ(std::string(answer, static_cast<size_t>(n)), "@#MODEL=EMU-1000;UN=EMU0000000001;");

    // Version 4: the device-information block in 500-byte chunks.
    Config config;
    config.protocolVersion = 4;
    // 8 + 2 × 12 + 599 + 569 = 1200 bytes, counting each text with its NUL.
    config.deviceInfoBlock = makeDeviceInfoBlock({{3, std::string(598, 'x')}, {0, std::string(568, 'M')}});
    ASSERT_EQ(config.deviceInfoBlock->size(), 1200u);
    Harness h(config);
    int size = 0;
    ASSERT_TRUE(h.engine->requestAndResponse(RequestCommand::DeviceInfo, 0, &size, 0));
    EXPECT_EQ(size, 1200);
    Bytes received;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(h.engine->request(RequestCommand::DeviceInfo, 1, i));
        char chunk[500];
        int want = i < 2 ? 500 : 200;
        // The chunks are read straight from the USB device, 500, 500 and 200 bytes, because no
        // response follows a chunk request.
        ASSERT_EQ(h.engine->device()->read(chunk, static_cast<unsigned int>(want), 60000, false), want);
        received.insert(received.end(), chunk, chunk + want);
    }
    EXPECT_EQ(received, *config.deviceInfoBlock);
    EXPECT_TRUE(h.engine->requestAndResponse(RequestCommand::DeviceInfo, 2, nullptr, 0));
    EXPECT_TRUE(h.device.errors().empty());

    // Below version 4 the device knows no such request.
    Harness old;
    // The default harness speaks a version below 4, so "105/0" is refused.
    captureLines([&] { EXPECT_FALSE(old.engine->requestAndResponse(RequestCommand::DeviceInfo, 0, nullptr, 0)); });
}

} // namespace
