#include <cstring>
#include <gtest/gtest.h>
#include <lz4.h>
#include <memory>
#include <string>
#include <vector>

#include "base/TaviException.h"
#include "format/Lz4FrameHeader.h"
#include "package/FirmwareBuilder.h"
#include "package/FirmwareData.h"
#include "support/ListPackage.h"
#include "package/FirmwareItem.h"
#include "support/PackageFixture.h"

using namespace tavi;

namespace {

constexpr int PART = 31457280;
constexpr int PACKET = 1048576;

// A buffer as large as the largest read, as the upload passes one.
std::vector<char> transferBuffer()
{
    return std::vector<char>(FirmwareItem::BUFFER_SIZE);
}

// An image stored as a whole LZ4 frame file, described as the package
// reader describes an LZ4 member.
FirmwareInfo lz4Image(const std::string& path, const std::string& name = "image.lz4")
{
    FirmwareInfo info;
    info.path = path;
    info.name = name;
    info.size = static_cast<int64_t>(readFile(path).size());
    char header[19] = {};
    std::memcpy(header, readFile(path).data(), std::min<size_t>(19, static_cast<size_t>(info.size)));
    const bool ok = Lz4FrameHeader::parse(header, std::min<size_t>(19, static_cast<size_t>(info.size)), info.lz4)
        == Lz4FrameHeader::Result::Ok;
    if (!ok) throw std::runtime_error("not an LZ4 frame: " + path);
    return info;
}

// The image bytes as the raw upload reads them: parts of PART bytes, each
// in packets of at most PACKET bytes.
std::string readImage(const FirmwareInfo& info, int part = PART, int packet = PACKET)
{
    FirmwareItem item(info);
    std::vector<char> buffer = transferBuffer();
    std::string image;
    while (!item.isFinished()) {
        int l = item.nextChunkSize(part);
        for (int r = l; r > 0;) {
            int t = std::min(r, packet);
            item.readChunk(buffer.data(), t);
            image.append(buffer.data(), static_cast<size_t>(t));
            r -= t;
        }
    }
    EXPECT_EQ(item.remaining(), 0);
    return image;
}

// The block stream as the compressed upload reads it.
std::string readStream(const FirmwareInfo& info, int part = PART, int packet = PACKET)
{
    FirmwareItem item(info);
    std::vector<char> buffer = transferBuffer();
    std::string stream;
    int64_t imageBytes = 0;
    while (!item.isFinished()) {
        int l = item.nextChunkSize(part);
        int o = item.compressedSpan(l, buffer.data());
        int64_t before = item.remaining();
        for (int r = o; r > 0;) {
            int t = std::min(r, packet);
            r -= t;
            item.readCompressed(buffer.data(), r == 0 ? l : 0, t);
            stream.append(buffer.data(), static_cast<size_t>(t));
            EXPECT_EQ(item.remaining(), r == 0 ? before - l : before);
        }
        imageBytes += l;
    }
    EXPECT_EQ(imageBytes, info.lz4.contentSize);
    return stream;
}

std::string littleEndian32(uint32_t value)
{
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
    return bytes;
}

// A frame header of 64 KiB blocks with a content size; the header checksum
// byte is left 0, nothing checks it.
std::string frameHeader(uint64_t contentSize)
{
    std::string header = littleEndian32(0x184D2204);
    header += '\x68';
    header += '\x40';
    for (int i = 0; i < 8; ++i) header += static_cast<char>(contentSize >> (8 * i));
    header += '\0';
    return header;
}

std::string compressedBlock(const std::string& data)
{
    std::string out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(data.size()))), '\0');
    int n = LZ4_compress_default(data.data(), out.data(), static_cast<int>(data.size()), static_cast<int>(out.size()));
    out.resize(static_cast<size_t>(n));
    return littleEndian32(static_cast<uint32_t>(n)) + out;
}

std::string storedBlock(const std::string& data)
{
    return littleEndian32(static_cast<uint32_t>(data.size()) | 0x80000000u) + data;
}

std::string text(size_t length)
{
    std::string data;
    for (int i = 0; data.size() < length; ++i) data += std::to_string(i) + "\n";
    data.resize(length);
    return data;
}

} // namespace

// Every kind of frame the lz4 tool writes, read back through the item,
// gives the original image; so does the same frame inside a tar package.
TEST(FirmwareItem, DecompressedImageEqualsTheOriginal)
{
        const std::string system = readFile(fixtureFile("system.img"));
    const std::string noise = readFile(fixtureFile("noise.img"));

    TempDir scratch;
    const std::string frame = readFile(fixtureFile("system.img.B4.lz4"));
    std::string withDictionary = frame.substr(0, 14) + "DICT" + frame.substr(14);
    withDictionary[4] = static_cast<char>(withDictionary[4] | 0x01);
    writeFile(scratch.file("dict.lz4"), withDictionary);

    struct Case {
        const char* what;
        FirmwareInfo info;
        const std::string& original;
    } cases[] = {
        {"B4", lz4Image(fixtureFile("system.img.B4.lz4")), system},
        {"B5", lz4Image(fixtureFile("system.img.B5.lz4")), system},
        {"B6", lz4Image(fixtureFile("system.img.B6.lz4")), system},
        {"block checksums", lz4Image(fixtureFile("system.img.BX.lz4")), system},
        {"stored blocks", lz4Image(fixtureFile("noise.img.lz4")), noise},
        {"dictionary id", lz4Image(scratch.file("dict.lz4")), system},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(readImage(c.info), c.original);
        // Parts of two blocks, packets of one block.
        EXPECT_EQ(readImage(c.info, 2 * c.info.lz4.blockSize, c.info.lz4.blockSize), c.original);
    }

    FirmwareBuilder listing;
    ASSERT_TRUE(listPackage(listing, fixtureFile("AP.gnu.tar")));
    const FirmwareData firmware = listing.build();
    ASSERT_TRUE(firmware.items()[1].lz4.compressed);
    EXPECT_EQ(readImage(firmware.items()[1]), system);
    EXPECT_EQ(readImage(firmware.items()[0], PART, 100000), readFile(fixtureFile("boot.img")));
}

TEST(FirmwareItem, RawImages)
{
        FirmwareBuilder listing;
    ASSERT_TRUE(listPackage(listing, fixtureFile("AP.ustar.tar")));
    const FirmwareData firmware = listing.build();
    const FirmwareInfo& empty = firmware.items()[4];
    ASSERT_EQ(empty.size, 0);
    FirmwareItem item(empty);
    EXPECT_TRUE(item.isFinished());
    EXPECT_EQ(item.nextChunkSize(PART), 0);

    // A raw item hands out exactly its own bytes, never the next member's.
    const FirmwareInfo& boot = firmware.items()[0];
    FirmwareItem raw(boot);
    std::vector<char> buffer = transferBuffer();
    EXPECT_EQ(raw.nextChunkSize(PART), 300001);
    raw.readChunk(buffer.data(), 1000);
    std::string head(buffer.data(), 1000);
    EXPECT_EQ(head, readFile(fixtureFile("boot.img")).substr(0, 1000));
    EXPECT_EQ(raw.remaining(), 300001 - 1000);
    raw.readChunk(buffer.data(), PACKET);
    EXPECT_TRUE(raw.isFinished());
}

// The compressed upload hands out the stored blocks exactly: from the first
// block's size word up to the end mark, whatever the part and packet sizes.
TEST(FirmwareItem, CompressedTransferHandsOutTheStoredBlocks)
{
        for (const char* name : {"system.img.B4.lz4", "system.img.B6.lz4", "system.img.BX.lz4", "noise.img.lz4"}) {
        SCOPED_TRACE(name);
        const FirmwareInfo info = lz4Image(fixtureFile(name));
        const std::string frame = readFile(fixtureFile(name));
        // The tool ends every frame with an end mark and a content checksum.
        const std::string blocks = frame.substr(15, frame.size() - 15 - 8);
        EXPECT_EQ(readStream(info), blocks);
        EXPECT_EQ(readStream(info, 2 * info.lz4.blockSize, 100000), blocks);
    }
}

TEST(FirmwareItem, SpanCountsSizeWordsAndChecksums)
{
        for (bool checksums : {false, true}) {
        FirmwareInfo info = lz4Image(fixtureFile(checksums ? "system.img.BX.lz4" : "system.img.B4.lz4"));
        FirmwareItem item(info);
        std::vector<char> buffer = transferBuffer();
        const std::string frame = readFile(info.path);
        uint32_t first = 0;
        std::memcpy(&first, frame.data() + 15, 4);
        EXPECT_EQ(item.compressedSpan(65536, buffer.data()), static_cast<int32_t>(first + (checksums ? 8 : 4)));
        // The position is kept: asking again gives the same span.
        EXPECT_EQ(item.compressedSpan(65536, buffer.data()), item.compressedSpan(1, buffer.data()));
        EXPECT_EQ(item.compressedSpan(0, buffer.data()), 0);
    }
}

// Frames that do not hold what they claim fail the image with a message
// naming it, and never read or write outside the buffers or spin.
// The frame with its block-independence flag set; the header checksum is
// not checked.
std::string claimIndependentBlocks(std::string frame)
{
    frame[4] = static_cast<char>(frame[4] | 0x20);
    return frame;
}

TEST(FirmwareItem, DamagedFramesFailTheTransfer)
{
        const std::string full = text(65536);
    const std::string tail = text(34464);
    const std::string endMark(4, '\0');
    std::string corrupt = compressedBlock(full);
    for (size_t i = 8; i < corrupt.size(); i += 7) corrupt[i] = static_cast<char>(0xff);

    struct Case {
        const char* what;
        std::string frame;
        const char* message;
        bool spanFails;  // compressedSpan sees it too (it does not decode)
    } cases[] = {
        {"end mark before the content size", frameHeader(100000) + compressedBlock(full) + endMark,
         "LZ4 frame ends before its content size", true},
        {"file ends before the content size", frameHeader(100000) + compressedBlock(full),
         "LZ4 frame ends before its content size", true},
        {"block cut short", frameHeader(65536) + compressedBlock(full).substr(0, 100),
         "LZ4 frame ends before its content size", true},
        {"stored size above the block size", frameHeader(100000) + littleEndian32(65537) + std::string(65537, 'x'),
         "LZ4 block larger than the block size", true},
        {"stored block above the block size", frameHeader(70000) + storedBlock(std::string(70000, 'x')),
         "LZ4 block larger than the block size", true},
        {"block decodes short", frameHeader(100000) + compressedBlock(full.substr(0, 1000)) + compressedBlock(tail),
         "LZ4 block does not decode to the expected size", false},
        {"block decodes long", frameHeader(1000) + compressedBlock(full), "LZ4 block does not decode", false},
        {"corrupt block", frameHeader(65536) + corrupt, "LZ4 block does not decode", false},
        {"stored block of the wrong size", frameHeader(100000) + storedBlock(full.substr(0, 5000)),
         "LZ4 block does not hold the expected size", false},
        // The listing refuses frames that say their blocks are linked; one
        // that claims independent blocks but links them fails here.
        {"blocks that refer to earlier ones", claimIndependentBlocks(readFile(fixtureFile("system.img.linked.lz4"))),
         "LZ4 block does not decode", false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(dir.file("bad.lz4"), c.frame);
        const FirmwareInfo info = lz4Image(dir.file("bad.lz4"), "bad.img.lz4");
        try {
            readImage(info);
            ADD_FAILURE() << "readChunk did not fail";
        } catch (const TaviException& e) {
            EXPECT_EQ(std::string(e.what()).find("bad.img.lz4 : "), 0u) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        if (c.spanFails) {
            EXPECT_THROW(readStream(info), TaviException);
        }
    }

    // The same blocks, well formed, read as two blocks of 65536 and 34464.
    writeFile(dir.file("good.lz4"), frameHeader(100000) + compressedBlock(full) + storedBlock(tail) + endMark);
    const FirmwareInfo good = lz4Image(dir.file("good.lz4"));
    EXPECT_EQ(readImage(good), full + tail);
    FirmwareItem item(good);
    std::vector<char> buffer = transferBuffer();
    EXPECT_EQ(item.compressedSpan(100000, buffer.data()), static_cast<int32_t>(good.size - 15 - 4));
}

TEST(FirmwareItem, MisuseAndUnreadableFilesThrow)
{
        FirmwareInfo lz4 = lz4Image(fixtureFile("system.img.B4.lz4"));
    {
        FirmwareItem item(lz4);
        EXPECT_THROW(item.readChunk(nullptr, 65536), TaviException);  // no buffer
        std::vector<char> buffer = transferBuffer();
        EXPECT_THROW(item.readChunk(buffer.data(), PACKET + 1), TaviException);
        EXPECT_THROW(item.readCompressed(buffer.data(), 0, PACKET + 1), TaviException);
        EXPECT_THROW(item.readChunk(buffer.data(), 100000), TaviException);  // not on a block boundary
    }

    // The package shrank after it was listed: the image is not handed out.
    TempDir scratch;
    const std::string bytes = readFile(fixtureFile("AP.ustar.tar"));
    writeFile(scratch.file("AP.tar"), bytes);
    FirmwareBuilder firmware;
    ASSERT_TRUE(listPackage(firmware, scratch.file("AP.tar")));
    writeFile(scratch.file("AP.tar"), bytes.substr(0, 200000));
    EXPECT_THROW(FirmwareItem{firmware.build().items()[0]}, TaviException);

    // An image described by hand (no listed file) is opened by its path.
    FirmwareInfo missing = firmware.build().items()[0];
    missing.file = nullptr;
    missing.path = scratch.file("missing.tar");
    try {
        FirmwareItem gone(missing);
        ADD_FAILURE() << "opened a missing file";
    } catch (const TaviException& e) {
        EXPECT_NE(std::string(e.what()).find("Can not open"), std::string::npos) << e.what();
    }
}
