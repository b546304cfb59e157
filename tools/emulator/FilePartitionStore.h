#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "emulator/BackgroundWriter.h"

#include "emulator/PartitionStore.h"

namespace tavi {

// Keeps partition contents as files in a directory: for an emulated device
// that serves large images (a USB gadget). An image is streamed into the
// staging file ".incoming" and renamed to partitionPath(id) when its last
// part is committed; memory use does not grow with the image. With
// background writes, a part's bytes go to the file on a thread of their
// own while the next ones arrive; a write that failed fails the part when
// it is committed.
class FilePartitionStore : public PartitionStore {
public:
    enum class Writes { Inline, Background };
    explicit FilePartitionStore(const std::string& directory, Writes writes = Writes::Inline);
    ~FilePartitionStore() override;

    FilePartitionStore(const FilePartitionStore&) = delete;
    FilePartitionStore& operator=(const FilePartitionStore&) = delete;

    void beginPart() override;
    void writePart(const uint8_t* data, size_t length) override;
    void commitPart(const PartitionTarget& target, uint64_t size, bool lastPart) override;
    void discardPart() override;
    void eraseAll() override;

    // <directory>/partition-<id>.bin
    std::string partitionPath(int32_t partitionId) const;

private:
    void rewind();
    void settle();  // every queued write is in the file

    std::string mDirectory;
    int mFd = -1;
    uint64_t mCommitted = 0;
    uint64_t mWritten = 0;
    std::unique_ptr<BackgroundWriter> mWriter;
};

} // namespace tavi
