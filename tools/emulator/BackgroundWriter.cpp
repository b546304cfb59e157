/*
 * Queues copies of blocks under one mutex and writes them out on a worker thread, with one
 * condition variable waking both sides on every change. mQueued counts bytes queued or still being
 * written, which bounds write(); mBusy keeps drain() waiting while a taken block is written. Only
 * the first write error is kept, and the next write() or drain() rethrows it.
 */
#include "emulator/BackgroundWriter.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <unistd.h>

namespace tavi {

// mThread is declared last, so the worker starts only after the mutex, queue and counters exist.
BackgroundWriter::BackgroundWriter(size_t maxQueued) : mMaxQueued(maxQueued), mThread([this] { run(); }) {}

BackgroundWriter::~BackgroundWriter()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStop = true;
    }
    mChanged.notify_all();
    mThread.join();
}

void BackgroundWriter::throwFailure()
{
    if (!mFailure) return;
    std::exception_ptr failure = mFailure;
    mFailure = nullptr;
    std::rethrow_exception(failure);
}

void BackgroundWriter::write(int fd, const uint8_t* data, size_t length)
{
    if (length == 0) return;
    std::unique_lock<std::mutex> lock(mMutex);
    throwFailure();
    // One block may exceed the bound on its own; it then waits for an empty queue.
    mChanged.wait(lock, [&] { return mQueued == 0 || mQueued + length <= mMaxQueued; });
    // A failure recorded while waiting is thrown here rather than queueing more bytes.
    throwFailure();
    Block block;
    block.fd = fd;
    if (!mSpare.empty()) {
        block.bytes = std::move(mSpare.back());
        mSpare.pop_back();
    }
    block.bytes.assign(data, data + length);
    mQueued += length;
    mQueue.push_back(std::move(block));
    mChanged.notify_all();
}

void BackgroundWriter::drain()
{
    std::unique_lock<std::mutex> lock(mMutex);
    // mBusy matters because an empty queue can still mean a block is being written.
    mChanged.wait(lock, [&] { return mQueue.empty() && !mBusy; });
    throwFailure();
}

void BackgroundWriter::run()
{
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
        mChanged.wait(lock, [&] { return mStop || !mQueue.empty(); });
        // Reached only once stopped with nothing left, so the destructor lets every queued block
        // be written before joining.
        if (mQueue.empty()) return;
        Block block = std::move(mQueue.front());
        mQueue.pop_front();
        mBusy = true;
        // The lock is released during the write so write() can keep queueing.
        lock.unlock();

        std::exception_ptr failure;
        const uint8_t* p = block.bytes.data();
        size_t left = block.bytes.size();
        while (left > 0) {
            ssize_t n = ::write(block.fd, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                failure = std::make_exception_ptr(std::runtime_error(std::string("write: ") + std::strerror(errno)));
                break;
            }
            p += n;
            left -= static_cast<size_t>(n);
        }

        lock.lock();
        mBusy = false;
        // Bytes leave mQueued only once written, so writers blocked on the bound wake now.
        mQueued -= block.bytes.size();
        if (failure && !mFailure) mFailure = failure;
        // At most eight spare buffers are kept.
        if (mSpare.size() < 8) mSpare.push_back(std::move(block.bytes));
        mChanged.notify_all();
    }
}

} // namespace tavi
