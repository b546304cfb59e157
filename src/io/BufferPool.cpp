/*
 * Hands a bounded set of reusable buffers between threads. One mutex guards the free list, the
 * count made and the closed flag, and a single condition variable wakes waiting takes.
 */
#include "io/BufferPool.h"

#include <utility>

namespace tavi {

BufferPool::BufferPool(int buffers, size_t size) : mLimit(buffers), mSize(size) {}

BufferPool::Buffer BufferPool::take()
{
    std::unique_lock<std::mutex> lock(mMutex);
    // close is tested first, so once the pool is closed, takes return null even while free buffers
    // remain.
    mChanged.wait(lock, [this] { return mClosed || !mFree.empty() || mMade < mLimit; });
    if (mClosed) return nullptr;
    if (!mFree.empty()) {
        Buffer buffer = std::move(mFree.back());
        mFree.pop_back();
        return buffer;
    }
    ++mMade;
    // mMade is raised under the lock before allocating outside it, so concurrent takes cannot make
    // more than mLimit.
    lock.unlock();
    return Buffer(new char[mSize]);
}

void BufferPool::give(Buffer buffer)
{
    if (!buffer) return;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mFree.push_back(std::move(buffer));
    }
    mChanged.notify_all();
}

void BufferPool::close()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mClosed = true;
    }
    mChanged.notify_all();
}

void BufferPool::release()
{
    std::vector<Buffer> freed;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        freed.swap(mFree);
        mMade -= static_cast<int>(freed.size());
        // Buffers made elsewhere may be given in, so freed.size() can exceed mMade. The count is
        // kept at zero or above.
        if (mMade < 0) mMade = 0;
    }
    mChanged.notify_all();
}

} // namespace tavi
