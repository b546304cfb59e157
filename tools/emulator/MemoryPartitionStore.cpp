/*
 * Holds images in memory for tests. Parts of the current image collect in one staging vector. Each
 * commit fixes how much of that vector counts. A last part moves the vector into the map under its
 * partition id.
 */
#include "emulator/MemoryPartitionStore.h"

#include <stdexcept>

namespace tavi {

void MemoryPartitionStore::beginPart()
{
    // Drops staged bytes that no commit covers, such as a raw part's unused tail, so the next part
    // continues right after the last committed byte.
    mIncoming.resize(mCommitted);
}

void MemoryPartitionStore::writePart(const uint8_t* data, size_t length)
{
    mIncoming.insert(mIncoming.end(), data, data + length);
}

void MemoryPartitionStore::commitPart(const PartitionTarget& target, uint64_t size, bool lastPart)
{
    if (mCommitted + size > mIncoming.size()) throw std::runtime_error("part is shorter than its size");
    mCommitted += size;
    mIncoming.resize(mCommitted);
    mCommits.push_back({target, size, lastPart});
    if (lastPart) {
        mPartitions[target.partitionId] = std::move(mIncoming);
        mIncoming.clear();
        mCommitted = 0;
    }
}

void MemoryPartitionStore::discardPart()
{
    mIncoming.resize(mCommitted);
}

void MemoryPartitionStore::eraseAll()
{
    mPartitions.clear();
    ++mErases;
}

} // namespace tavi
