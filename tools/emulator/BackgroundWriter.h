#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tavi {

// Writes blocks of bytes to file descriptors on a thread of its own, in the
// order they were given: a device that keeps what it is sent the way a
// flash controller does, beside the USB transfers instead of between them.
// write() takes a copy of the bytes and returns at once unless maxQueued
// bytes are already waiting. A failed write is thrown by the next write()
// or drain(); drain() also waits until every queued block is written, so
// after it the file offsets are where the blocks left them.
class BackgroundWriter {
public:
    explicit BackgroundWriter(size_t maxQueued = 4u << 20);
    ~BackgroundWriter();

    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;

    void write(int fd, const uint8_t* data, size_t length);
    void drain();

private:
    struct Block {
        int fd = -1;
        std::vector<uint8_t> bytes;
    };

    void run();
    void throwFailure();  // with mMutex held

    const size_t mMaxQueued;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::deque<Block> mQueue;
    std::vector<std::vector<uint8_t>> mSpare;  // buffers of written blocks, for reuse
    size_t mQueued = 0;
    bool mBusy = false;  // the thread holds a block taken off the queue
    bool mStop = false;
    std::exception_ptr mFailure;
    std::thread mThread;
};

} // namespace tavi
