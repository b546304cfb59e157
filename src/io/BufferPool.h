#pragma once
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace tavi {

// Buffers of one size handed between two threads, at most a given number
// made: a buffer given back is taken again before another is made, and a
// take waits while every buffer made is in use. A buffer is made only when
// first needed, and its bytes are not cleared (pages untouched until they
// are written). Buffers of the same size made elsewhere may be given to the
// pool, in place of one of its own taken out of it.
class BufferPool {
public:
    using Buffer = std::unique_ptr<char[]>;

    BufferPool(int buffers, size_t size);
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    // A free buffer; waits while all are in use. Null once closed.
    Buffer take();
    // Gives a buffer back to the pool, waking a take that waits.
    void give(Buffer buffer);
    // Wakes every take that waits; from then on takes return null.
    void close();
    // Frees the buffers not in use; later takes may make them again.
    void release();

    size_t bufferSize() const { return mSize; }

private:
    const int mLimit;
    const size_t mSize;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Buffer> mFree;
    int mMade = 0;  // buffers made and not freed, at most mLimit
    bool mClosed = false;
};

} // namespace tavi
