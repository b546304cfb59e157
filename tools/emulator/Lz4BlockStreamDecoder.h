#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tavi {

// Decodes the LZ4 block stream of one image part as the host sends it to a
// device that decompresses: blocks only (no frame header, no end mark, no
// content checksum), each a 4-byte size word (bit 31: stored uncompressed),
// the block bytes, and a 4-byte xxHash of the block bytes when the frame
// carried block checksums. The stream does not say whether it carries
// checksums; the decoder finds out at the first block (the word after it
// either is that block's xxHash or is not) and then holds every block of
// the part to that answer, checking each checksum.
//
// Bytes can be fed in pieces of any size. Memory is fixed: one block and
// one decoded block.
class Lz4BlockStreamDecoder {
public:
    using Sink = std::function<void(const uint8_t* data, size_t length)>;

    static constexpr size_t MAX_BLOCK_SIZE = 1048576;

    Lz4BlockStreamDecoder();

    // Starts a part of streamBytes stream bytes standing for imageBytes
    // decoded bytes.
    void start(uint64_t streamBytes, uint64_t imageBytes);

    // Feeds the next stream bytes; decoded bytes go to sink in order. Bytes
    // beyond the part's stream length are ignored. Returns false once the
    // stream is found broken (see error()).
    bool feed(const uint8_t* data, size_t length, const Sink& sink);

    // The whole stream arrived and decoded to exactly the image bytes.
    bool finished() const;
    bool failed() const { return !mError.empty(); }
    const std::string& error() const { return mError; }
    uint64_t decodedBytes() const { return mDecoded; }
    uint64_t consumedBytes() const { return mConsumed; }
    // Whether the part's blocks carry checksums (false until known).
    bool blockChecksums() const { return mChecksums == Checksums::Yes; }

private:
    enum class State { Word, Block };
    enum class Checksums { Unknown, Yes, No };

    bool wordComplete(const Sink& sink);
    bool blockComplete(const Sink& sink);
    bool emitBlock(const Sink& sink);
    bool fail(const std::string& reason);

    uint64_t mStreamBytes = 0;
    uint64_t mImageBytes = 0;
    uint64_t mConsumed = 0;
    uint64_t mDecoded = 0;
    State mState = State::Word;
    Checksums mChecksums = Checksums::Unknown;
    uint8_t mWord[4] = {};
    size_t mWordFill = 0;
    bool mAfterBlock = false;
    bool mDeferred = false;  // the block waits for its checksum
    bool mStored = false;
    size_t mBlockSize = 0;
    size_t mBlockFill = 0;
    std::vector<uint8_t> mBlock;
    std::vector<uint8_t> mOutput;
    std::string mError;
};

} // namespace tavi
