/*
 * Reads one firmware image for transfer from the file it was listed in, through a
 * CheckedFileReader addressed by position, keeping its own file position and a count of image
 * bytes left. Raw images are copied as stored. LZ4 images are either decoded block by block into
 * the caller's buffer (readChunk), or measured and then passed on as the stored block stream
 * (compressedSpan, then readCompressed with the span it returned). The constructor sets the count
 * to the stored size or the frame's content size, and starts at the first stored byte or just past
 * the frame header. Every read stops at mStoredEnd, and damaged input throws through fail with the
 * image's name.
 */
#include "package/FirmwareItem.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <lz4.h>

#include "base/ByteOrder.h"
#include "base/TaviException.h"
#include "io/ListedFile.h"

namespace tavi {

namespace {

// The top bit of a block's size word marks a block stored uncompressed; the low 31 bits give its
// stored length.
constexpr uint32_t UNCOMPRESSED_BIT = 0x80000000u;
constexpr int64_t WORD = 4;
constexpr int64_t CHECKSUM = 4;

} // namespace

FirmwareItem::FirmwareItem(const FirmwareInfo& info)
    : mLz4(info.lz4), mName(info.name)
{
    mReader = openReader(info);
    // A raw image must still be the file that was listed, before any of it
    // is announced.
    mReader->bindToListing();
    if (info.offset < 0 || info.size < 0) fail("bad image position");
    // For example, offset 512 and size 1000 give 1512, and readExact refuses any byte at or past
    // it.
    mStoredEnd = info.offset + info.size;

    if (!mLz4.compressed) {
        mRemaining = info.size;
        seekTo(info.offset);
        return;
    }
    // A whole block must fit the block buffer and every caller's buffer, which hold at least
    // BUFFER_SIZE bytes, and the header must lie inside the stored bytes.
    if (mLz4.blockSize <= 0 || mLz4.blockSize > BUFFER_SIZE) fail("Unsupported block size");
    if (mLz4.headerSize <= 0 || mLz4.headerSize > info.size) fail("File Format Error");
    // For an LZ4 image the count is of decoded image bytes, not stored ones, so chunk sizes and
    // progress are in image bytes.
    mRemaining = mLz4.contentSize;
    seekTo(info.offset + mLz4.headerSize);
    mBlockBuffer = std::make_unique<char[]>(static_cast<size_t>(mLz4.blockSize));
}

FirmwareItem::~FirmwareItem() = default;

std::unique_ptr<CheckedFileReader> FirmwareItem::openReader(const FirmwareInfo& info)
{
    std::shared_ptr<const ListedFile> file = info.file;
    if (!file) {
        // An image described by hand, not by the listing: its file now.
        std::string reason;
        file = ListedFile::open(info.path, reason);
        if (!file) {
            // If ListedFile::open left errno at 0, ENOENT still gives strerror a reason to print.
            int error = errno != 0 ? errno : ENOENT;
            throw TaviException(tavi::Cause::PackageUnreadable, info.name + " : Can not open " + info.path + " : " + std::strerror(error));
        }
    }
    return std::make_unique<CheckedFileReader>(std::move(file), info.digests);
}

void FirmwareItem::fail(const std::string& reason) const
{
    throw TaviException(tavi::Cause::PackageDamaged, mName + " : " + reason);
}

int32_t FirmwareItem::nextChunkSize(int max) const
{
    // For example, 10000 bytes left and max 4096 give 4096, and 100 left give 100; the result
    // never exceeds max, so the cast cannot overflow.
    return static_cast<int32_t>(std::min<int64_t>(mRemaining, max));
}

bool FirmwareItem::isFinished() const
{
    return mRemaining <= 0;
}

void FirmwareItem::checkRead(const char* out, int64_t bytes) const
{
    if (out == nullptr) fail("no transfer buffer");
    if (bytes > BUFFER_SIZE) fail("read larger than the transfer buffer");
}

void FirmwareItem::seekTo(int64_t position)
{
    if (position < 0) fail("can not seek in the file");
    mPosition = position;
}

void FirmwareItem::readExact(char* to, int64_t length)
{
    // The length is compared with the bytes left rather than adding it to the position; end 1512,
    // position 1500 and length 16 fail.
    if (length > mStoredEnd - mPosition) {
        fail(mLz4.compressed ? "LZ4 frame ends before its content size" : "image ends early");
    }
    mReader->read(mPosition, to, length);
    mPosition += length;
}

uint32_t FirmwareItem::readWord()
{
    unsigned char bytes[WORD];
    readExact(reinterpret_cast<char*>(bytes), WORD);
    return ByteOrder::loadLittle32(bytes);
}

void FirmwareItem::readChunk(char* out, int size)
{
    // The buffer is checked even when nothing is left to read, so a null out throws at the end of
    // the image too.
    int64_t n = std::min<int64_t>(size, mRemaining);
    checkRead(out, n);
    if (n <= 0) return;
    if (mLz4.compressed) {
        readBlocks(out, n);
    } else {
        readRaw(out, n);
    }
}

void FirmwareItem::readRaw(char* out, int64_t n)
{
    readExact(out, n);
    mRemaining -= n;
}

void FirmwareItem::readBlocks(char* out, int64_t n)
{
    int64_t produced = 0;
    while (produced < n) {
        uint32_t word = readWord();
        int64_t stored = word & ~UNCOMPRESSED_BIT;
        if (stored == 0) fail("LZ4 frame ends before its content size");
        if (stored > mLz4.blockSize) fail("LZ4 block larger than the block size");

        // Every block but the last holds a full block of image bytes.
        int64_t expected = std::min<int64_t>(mLz4.blockSize, mRemaining - produced);
        // For example, with block size 65536 and n 100000, the second block expects 65536 but only
        // 34464 are wanted, so the read fails; callers pass multiples of the block size, or the
        // whole rest.
        if (expected > n - produced) fail("read does not end on an LZ4 block boundary");

        if (word & UNCOMPRESSED_BIT) {
            if (stored != expected) fail("LZ4 block does not hold the expected size");
            readExact(out + produced, stored);
        } else {
            readExact(mBlockBuffer.get(), stored);
            // The output capacity is expected, so decoding never writes past this chunk's share of
            // out; malformed data gives a negative result, which fails the check below.
            int decoded = LZ4_decompress_safe(mBlockBuffer.get(), out + produced,
                                              static_cast<int>(stored), static_cast<int>(expected));
            if (decoded != expected) fail("LZ4 block does not decode to the expected size");
        }
        produced += expected;
        if (mLz4.blockChecksum) {
            // Not verified: the device checks what it receives.
            readWord();
        }
    }
    // The count drops once, after every block of the chunk has been produced.
    mRemaining -= n;
}

int32_t FirmwareItem::compressedSpan(int size, char* scratch)
{
    int64_t wanted = std::min<int64_t>(size, mRemaining);
    if (wanted <= 0) return 0;

    // The walk reads only size words and seeks over block data; the position is restored on
    // success and on failure, so the following readCompressed reads the same bytes.
    int64_t start = mPosition;
    int64_t counted = 0;
    int64_t span = 0;
    int64_t lastBlock = start;
    uint32_t lastWord = 0;
    try {
        while (counted < wanted) {
            lastBlock = mPosition;
            uint32_t word = readWord();
            lastWord = word;
            int64_t stored = word & ~UNCOMPRESSED_BIT;
            if (stored == 0) fail("LZ4 frame ends before its content size");
            if (stored > mLz4.blockSize) fail("LZ4 block larger than the block size");
            int64_t tail = stored + (mLz4.blockChecksum ? CHECKSUM : 0);
            if (tail > mStoredEnd - mPosition) fail("LZ4 frame ends before its content size");
            seekTo(mPosition + tail);
            // Each block adds its size word, its stored data and any checksum to the span.
            span += WORD + tail;
            // This assumes every block holds a full block; with block size 65536 and wanted
            // 100000, two blocks give counted 131072, so the last must hold 100000 - 65536 =
            // 34464.
            counted += mLz4.blockSize;
            if (span > INT32_MAX) fail("LZ4 span too large");
        }
        // Every block but the last stands for a full block of image bytes;
        // the last one must hold exactly the rest, or the device would get
        // a part shorter (or longer) than the image bytes it is told of.
        if (wanted == mRemaining) checkFinalBlock(lastBlock, lastWord, wanted - (counted - mLz4.blockSize), scratch);
    } catch (...) {
        seekTo(start);
        throw;
    }
    seekTo(start);
    return static_cast<int32_t>(span);
}

void FirmwareItem::readCompressed(char* out, int size, int bytes)
{
    checkRead(out, bytes);
    if (bytes > 0) readExact(out, bytes);
    // Meant to follow compressedSpan with the same size, and with bytes set to the span it
    // returned.
    if (size > 0) mRemaining -= std::min<int64_t>(size, mRemaining);
}

void FirmwareItem::checkFinalBlock(int64_t position, uint32_t word, int64_t expected, char* scratch)
{
    int64_t stored = word & ~UNCOMPRESSED_BIT;
    if (word & UNCOMPRESSED_BIT) {
        if (stored != expected) fail("LZ4 block does not hold the expected size");
        return;
    }
    // The position is moved past the size word to the block's data.
    seekTo(position + WORD);
    readExact(mBlockBuffer.get(), stored);
    checkRead(scratch, mLz4.blockSize);
    // The capacity is a whole block, so a last block that holds more than expected decodes fully
    // and fails the size check, rather than stopping at expected.
    int decoded = LZ4_decompress_safe(mBlockBuffer.get(), scratch, static_cast<int>(stored), mLz4.blockSize);
    if (decoded >= 0 && decoded < expected) fail("LZ4 frame ends before its content size");
    if (decoded != expected) fail("LZ4 block does not decode to the expected size");
}

} // namespace tavi
