#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace tavi {

// The partition an image part is written to, as named by the end-of-part
// request and the device's PIT.
struct PartitionTarget {
    int32_t partitionId = -1;
    uint32_t binaryType = 0;
    uint32_t deviceType = 0;
    std::string fileName;  // the PIT entry's file name
};

// Where an emulated device keeps the images it is sent. The device learns
// which partition a part belongs to only from the request that ends the
// part, after its data, so a store stages each part and keeps it once the
// part is committed:
//
//   beginPart()            a part's data follow
//   writePart(bytes)...    the part's image bytes in order; a raw part may
//                          run on past its final size (the unused tail of
//                          its last data packet)
//   commitPart(t, n, last) keep the first n bytes of the part; with last,
//                          the image is complete and becomes the content
//                          of partition t
//   discardPart()          the part was refused
//
// Parts of one image arrive one after the other. Stores throw
// std::exception on failure; the device refuses the part then.
class PartitionStore {
public:
    virtual ~PartitionStore() = default;
    virtual void beginPart() = 0;
    virtual void writePart(const uint8_t* data, size_t length) = 0;
    virtual void commitPart(const PartitionTarget& target, uint64_t size, bool lastPart) = 0;
    virtual void discardPart() = 0;
    // The NAND erase: every partition's content is gone.
    virtual void eraseAll() = 0;
};

} // namespace tavi
