#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "base/Sizes.h"
#include "format/Lz4FrameInfo.h"
#include "io/CheckedFileReader.h"
#include "package/FirmwareInfo.h"

namespace tavi {

// One image being read for transfer. Hands the image out in chunks, either
// as image bytes (raw images, and LZ4 images decompressed here) or as the
// stored LZ4 block stream for devices that decompress themselves. Every
// read fills the buffer its caller passes, from its start; the item keeps
// no pointer to it.
//
// Damaged or short input (a file that ends early, a frame whose blocks do
// not make up its content size, a block that does not decode) throws a
// TaviException naming the image; nothing outside the buffers is touched.
//
// The bytes come from the file the firmware set was listed from, through a
// CheckedFileReader: bytes of a checked package are checked against the
// digests recorded by its check before they are handed out, and a raw
// image must still be the file that was listed. A file changed since then
// throws a TaviException naming it.
class FirmwareItem {
public:
    // The least size of a buffer passed to a read, and the largest read.
    static constexpr int32_t BUFFER_SIZE = Sizes::DATA_PACKET;
    static_assert(BUFFER_SIZE >= Sizes::LARGEST_LZ4_BLOCK, "a whole LZ4 block fits the buffer");

    explicit FirmwareItem(const FirmwareInfo& info);
    virtual ~FirmwareItem();
    FirmwareItem(const FirmwareItem&) = delete;
    FirmwareItem& operator=(const FirmwareItem&) = delete;

    // The smaller of the image bytes left and max.
    int32_t nextChunkSize(int max) const;
    bool isFinished() const;
    int64_t remaining() const { return mRemaining; }

    // Reads the next min(size, remaining) image bytes, decompressed, into
    // out (BUFFER_SIZE bytes at least). For an LZ4 image size must end on a
    // block boundary unless it takes the rest.
    void readChunk(char* out, int size);
    // Stream bytes (size words, block data, block checksums) of the blocks
    // that hold the next size image bytes; the read position is kept. When
    // they end the image, the last block is decoded into scratch
    // (BUFFER_SIZE bytes at least) to check that it holds exactly the image
    // bytes left.
    int32_t compressedSpan(int size, char* scratch);
    // Reads the next bytes stream bytes as stored into out (BUFFER_SIZE
    // bytes at least); the image bytes left drop by min(size, remaining).
    void readCompressed(char* out, int size, int bytes);

private:
    [[noreturn]] void fail(const std::string& reason) const;
    void checkRead(const char* out, int64_t bytes) const;
    void seekTo(int64_t position);
    static std::unique_ptr<CheckedFileReader> openReader(const FirmwareInfo& info);
    void readExact(char* to, int64_t length);
    uint32_t readWord();
    void readRaw(char* out, int64_t n);
    void readBlocks(char* out, int64_t n);
    void checkFinalBlock(int64_t position, uint32_t word, int64_t expected, char* scratch);

    std::unique_ptr<CheckedFileReader> mReader;
    int64_t mRemaining = 0;
    std::unique_ptr<char[]> mBlockBuffer;
    Lz4FrameInfo mLz4;
    std::string mName;
    int64_t mPosition = 0;   // file position of the next stored byte
    int64_t mStoredEnd = 0;  // end of the image's stored bytes in the file
};

} // namespace tavi
