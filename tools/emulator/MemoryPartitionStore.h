#pragma once
#include <cstdint>
#include <map>
#include <vector>

#include "emulator/PartitionStore.h"

namespace tavi {

// Keeps partition contents in memory: for in-process tests.
class MemoryPartitionStore : public PartitionStore {
public:
    struct Commit {
        PartitionTarget target;
        uint64_t size = 0;
        bool lastPart = false;
    };

    void beginPart() override;
    void writePart(const uint8_t* data, size_t length) override;
    void commitPart(const PartitionTarget& target, uint64_t size, bool lastPart) override;
    void discardPart() override;
    void eraseAll() override;

    // Completed images by partition id.
    const std::map<int32_t, std::vector<uint8_t>>& partitions() const { return mPartitions; }
    bool has(int32_t partitionId) const { return mPartitions.count(partitionId) != 0; }
    const std::vector<uint8_t>& content(int32_t partitionId) const { return mPartitions.at(partitionId); }
    // Every committed part, in order.
    const std::vector<Commit>& commits() const { return mCommits; }
    int erases() const { return mErases; }

private:
    std::vector<uint8_t> mIncoming;  // the image being received
    uint64_t mCommitted = 0;         // bytes of mIncoming that committed parts hold
    std::map<int32_t, std::vector<uint8_t>> mPartitions;
    std::vector<Commit> mCommits;
    int mErases = 0;
};

} // namespace tavi
