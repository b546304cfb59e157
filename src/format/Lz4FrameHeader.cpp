/*
 * Reads and validates the fixed start of an LZ4 frame and fills an Lz4FrameInfo only for frames
 * that state their content size, use one of three block sizes and keep blocks independent. Each
 * field is read only after a length check covers it. The checks run in a fixed order and the first
 * one that fails decides the result. For example, a frame with neither a content size nor
 * independent blocks returns NoContentSize.
 */
#include "format/Lz4FrameHeader.h"

#include "base/ByteOrder.h"
#include "base/Sizes.h"

namespace tavi {

namespace {

// Frame descriptor: magic (4), flags (1), block descriptor (1), content
// size (8), then an optional dictionary id (4) and the header checksum (1).
constexpr size_t FLAGS_AT = 4;
constexpr size_t BLOCK_AT = 5;
constexpr size_t CONTENT_SIZE_AT = 6;
constexpr size_t CONTENT_SIZE_END = 14;

constexpr unsigned char FLAG_DICTIONARY = 0x01;
constexpr unsigned char FLAG_CONTENT_SIZE = 0x08;
constexpr unsigned char FLAG_BLOCK_CHECKSUM = 0x10;
constexpr unsigned char FLAG_INDEPENDENT = 0x20;

} // namespace

Lz4FrameHeader::Result Lz4FrameHeader::parse(const char* data, size_t length, Lz4FrameInfo& info)
{
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    // data is checked for null before the cast pointer is read, so a null buffer returns NotAFrame
    // rather than being dereferenced.
    if (data == nullptr || length < 4 || ByteOrder::loadLittle32(bytes) != MAGIC) return Result::NotAFrame;
    if (length < FLAGS_AT + 1) return Result::NotAFrame;
    const unsigned char flags = bytes[FLAGS_AT];
    if ((flags & FLAG_CONTENT_SIZE) == 0) return Result::NoContentSize;
    if (length < BLOCK_AT + 1) return Result::NotAFrame;
    int32_t blockSize = 0;
    // Only these three exact descriptor bytes are accepted. Any other byte, including one of these
    // with extra bits set, is UnsupportedBlockSize.
    switch (bytes[BLOCK_AT]) {
    case 0x40: blockSize = 65536; break;
    case 0x50: blockSize = 262144; break;
    case 0x60: blockSize = Sizes::LARGEST_LZ4_BLOCK; break;
    default: return Result::UnsupportedBlockSize;
    }
    if ((flags & FLAG_INDEPENDENT) == 0) return Result::LinkedBlocks;
    // Only the 14 bytes up to the end of the content size are required here. The dictionary id and
    // checksum bytes are counted in headerSize but not read.
    if (length < CONTENT_SIZE_END) return Result::NotAFrame;

    // No image is that large.
    const uint64_t contentSize = ByteOrder::loadLittle(bytes + CONTENT_SIZE_AT, 8);
    if (contentSize > static_cast<uint64_t>(INT64_MAX)) return Result::NotAFrame;

    Lz4FrameInfo parsed;
    parsed.contentSize = static_cast<int64_t>(contentSize);
    // 15 is magic, flags, block descriptor, content size and checksum (4+1+1+8+1); a dictionary id
    // adds 4.
    parsed.headerSize = (flags & FLAG_DICTIONARY) != 0 ? 19 : 15;
    parsed.blockChecksum = (flags & FLAG_BLOCK_CHECKSUM) != 0;
    parsed.blockSize = blockSize;
    parsed.compressed = true;
    // info is assigned once, whole, only on success, so every failing return leaves the caller's
    // value untouched.
    info = parsed;
    return Result::Ok;
}

} // namespace tavi
