#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "io/BufferPool.h"

namespace tavi {

class ListedFile;
class SpanDigests;

// Reads the first bytes of a file, from offset 0, in spans of
// SpanDigests::SPAN bytes on a thread of its own that runs ahead of the
// caller, and hands the spans to the caller in order. With digests, that
// thread records each span's keyed digest before handing it on. The caller's
// thread is left with its own work on the bytes (a digest of the whole
// file): the kernel's copies out of the page cache and the span digests run
// on the other core.
//
// At most BUFFERS spans are held at once (read ahead, or lent to the
// caller). A read that fails or comes up short ends the spans early, and
// failure() says why. An object destroyed before the last span stops its
// thread first. The file's read tap, if set, is called from the reading
// thread, in the order of the file.
class SpanReader {
public:
    static constexpr int BUFFERS = 3;

    struct Span {
        const char* data = nullptr;
        size_t length = 0;  // SPAN bytes, the last span fewer; 0 at the end
    };

    SpanReader(const ListedFile& file, int64_t length, SpanDigests* digests);
    ~SpanReader();
    SpanReader(const SpanReader&) = delete;
    SpanReader& operator=(const SpanReader&) = delete;

    // The next span; the one handed out before is taken back. An empty span
    // at the end, or where the spans ended early. Throws what recording a
    // span's digest failed with, if it failed.
    Span next();
    // Why the spans ended before length bytes: the read's error, or "file
    // ends early". Empty while they did not.
    std::string failure() const;

private:
    using Buffer = BufferPool::Buffer;
    struct Filled {
        Buffer bytes;
        size_t length = 0;
    };
    // The reading thread.
    void read();

    const ListedFile& mFile;
    const int64_t mLength;
    SpanDigests* const mDigests;
    Buffer mLent;  // the span the caller holds
    // The span buffers, closed when the reader is told to stop.
    BufferPool mPool;

    // Shared with the reading thread, under mMutex.
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::deque<Filled> mReady;
    bool mEnded = false;
    std::string mFailure;
    std::exception_ptr mError;
    std::thread mThread;
};

} // namespace tavi
