#pragma once
#include <cstddef>
#include <cstdint>

#include "format/Lz4FrameInfo.h"

namespace tavi {

// Reads the header of an LZ4 frame from the bytes at its start. Every field
// is read only once the bytes it needs are known to be there: a header cut
// short is a failure, never a read past the buffer.
class Lz4FrameHeader {
public:
    enum class Result {
        Ok,
        NotAFrame,           // no frame magic, or the header is cut short
        NoContentSize,       // the frame does not say how large its content is
        UnsupportedBlockSize,
        LinkedBlocks,        // blocks refer to the ones before them
    };

    // The frame's magic number.
    static constexpr uint32_t MAGIC = 0x184D2204;
    // The longest frame header: with a dictionary identifier.
    static constexpr size_t LONGEST = 19;

    // Parses the first length bytes of data into info (left unchanged
    // unless the header is accepted).
    static Result parse(const char* data, size_t length, Lz4FrameInfo& info);
};

} // namespace tavi
