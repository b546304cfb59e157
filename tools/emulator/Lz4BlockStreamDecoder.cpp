/*
 * Decodes a stream of LZ4 blocks incrementally, across any split of its input, and passes the
 * decoded bytes to the sink. Each block is a four-byte little-endian size word followed by the
 * block bytes; the size word's top bit marks a stored, uncompressed block. The word after the
 * first block is checked against xxh32 of that block: a match means every later block is followed
 * by a checksum, while a mismatch reads the word as the next size. start must precede feed. The
 * first error is kept, and every later feed fails.
 */
#include "emulator/Lz4BlockStreamDecoder.h"

#include <algorithm>
#include <cstring>
#include <lz4.h>

#include "emulator/Xxh32.h"

namespace tavi {

namespace {

// The buffer for one block's input, sized to the largest compressed form of a maximal block.
constexpr size_t MAX_STORED_BLOCK = LZ4_COMPRESSBOUND(Lz4BlockStreamDecoder::MAX_BLOCK_SIZE);

} // namespace

Lz4BlockStreamDecoder::Lz4BlockStreamDecoder() : mBlock(MAX_STORED_BLOCK), mOutput(MAX_BLOCK_SIZE) {}

void Lz4BlockStreamDecoder::start(uint64_t streamBytes, uint64_t imageBytes)
{
    mStreamBytes = streamBytes;
    mImageBytes = imageBytes;
    mConsumed = 0;
    mDecoded = 0;
    mState = State::Word;
    mChecksums = Checksums::Unknown;
    mWordFill = 0;
    mAfterBlock = false;
    mDeferred = false;
    mBlockFill = 0;
    mBlockSize = 0;
    mError.clear();
}

bool Lz4BlockStreamDecoder::fail(const std::string& reason)
{
    if (mError.empty()) mError = reason;
    return false;
}

bool Lz4BlockStreamDecoder::feed(const uint8_t* data, size_t length, const Sink& sink)
{
    if (failed()) return false;
    uint64_t left = mStreamBytes - mConsumed;
    // Bytes beyond the stream length are ignored, not treated as an error.
    if (length > left) length = static_cast<size_t>(left);
    size_t pos = 0;
    while (pos < length) {
        if (mState == State::Word) {
            // Size and checksum words may arrive split across feeds; bytes gather in mWord until
            // four are present.
            size_t take = std::min(length - pos, sizeof mWord - mWordFill);
            std::memcpy(mWord + mWordFill, data + pos, take);
            mWordFill += take;
            pos += take;
            mConsumed += take;
            if (mWordFill == sizeof mWord && !wordComplete(sink)) return false;
        } else {
            size_t take = std::min(length - pos, mBlockSize - mBlockFill);
            std::memcpy(mBlock.data() + mBlockFill, data + pos, take);
            mBlockFill += take;
            pos += take;
            mConsumed += take;
            if (mBlockFill == mBlockSize && !blockComplete(sink)) return false;
        }
    }
    return true;
}

bool Lz4BlockStreamDecoder::wordComplete(const Sink& sink)
{
    uint32_t word = static_cast<uint32_t>(mWord[0]) | static_cast<uint32_t>(mWord[1]) << 8
        | static_cast<uint32_t>(mWord[2]) << 16 | static_cast<uint32_t>(mWord[3]) << 24;
    mWordFill = 0;

    if (mAfterBlock) {
        mAfterBlock = false;
        uint32_t sum = xxh32(mBlock.data(), mBlockSize);
        // Decided once, on the first block. That block was already emitted before its checksum
        // could be checked.
        if (mChecksums == Checksums::Unknown) mChecksums = word == sum ? Checksums::Yes : Checksums::No;
        if (mChecksums == Checksums::Yes) {
            if (word != sum) return fail("block checksum mismatch at stream byte " + std::to_string(mConsumed - 4));
            // Once checksums are known, a block is decoded only after its
            // checksum matched.
            return !mDeferred || emitBlock(sink);
        }
    }

    // A size word.
    size_t size = word & 0x7fffffffu;
    // A size of 0 is the end mark, which may not appear inside a part.
    if (size == 0) return fail("end mark inside a part at stream byte " + std::to_string(mConsumed - 4));
    if (mDecoded >= mImageBytes) return fail("more blocks than the part's " + std::to_string(mImageBytes) + " bytes");
    mStored = (word & 0x80000000u) != 0;
    // A stored block may hold at most MAX_BLOCK_SIZE bytes, while a compressed one may hold up to
    // its compress bound.
    if (size > (mStored ? MAX_BLOCK_SIZE : MAX_STORED_BLOCK)) {
        return fail("block of " + std::to_string(size) + " bytes is too large");
    }
    mBlockSize = size;
    mBlockFill = 0;
    mState = State::Block;
    return true;
}

bool Lz4BlockStreamDecoder::blockComplete(const Sink& sink)
{
    mState = State::Word;
    mAfterBlock = true;
    // Once checksums are known to be present, output waits until the checksum word has matched.
    mDeferred = mChecksums == Checksums::Yes;
    return mDeferred || emitBlock(sink);
}

bool Lz4BlockStreamDecoder::emitBlock(const Sink& sink)
{
    mDeferred = false;
    uint64_t room = mImageBytes - mDecoded;
    // The output is capped by the image bytes still expected, so a block decoding to more than
    // that makes LZ4_decompress_safe return a negative result.
    size_t capacity = room < MAX_BLOCK_SIZE ? static_cast<size_t>(room) : MAX_BLOCK_SIZE;
    if (mStored) {
        if (mBlockSize > capacity) return fail("stored block runs past the part's image bytes");
        sink(mBlock.data(), mBlockSize);
        mDecoded += mBlockSize;
        return true;
    }
    int produced = LZ4_decompress_safe(reinterpret_cast<const char*>(mBlock.data()),
                                       reinterpret_cast<char*>(mOutput.data()), static_cast<int>(mBlockSize),
                                       static_cast<int>(capacity));
    if (produced < 0) return fail("block ending at stream byte " + std::to_string(mConsumed) + " does not decode");
    sink(mOutput.data(), static_cast<size_t>(produced));
    mDecoded += static_cast<uint64_t>(produced);
    return true;
}

bool Lz4BlockStreamDecoder::finished() const
{
    // With checksums, the last block's checksum must have arrived too.
    return !failed() && mConsumed == mStreamBytes && mDecoded == mImageBytes && mWordFill == 0
        && mState == State::Word && !(mAfterBlock && mChecksums == Checksums::Yes);
}

} // namespace tavi
