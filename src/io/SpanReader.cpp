/*
 * A reading thread started by the constructor fills pool buffers one span at a time, records each
 * span's digest when given digests, and queues it. next() gives the previous buffer back to the
 * pool and waits for the next queued span. The thread stops at the length, at a short or failed
 * read, at a failure to record a digest, or when take() yields no buffer, which closing the pool
 * in the destructor is for; it then sets mEnded and the reason under the lock.
 */
#include "io/SpanReader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "io/ListedFile.h"
#include "io/SpanDigests.h"

namespace tavi {

SpanReader::SpanReader(const ListedFile& file, int64_t length, SpanDigests* digests)
    : mFile(file), mLength(length), mDigests(digests), mPool(BUFFERS, static_cast<size_t>(SpanDigests::SPAN))
{
    mThread = std::thread(&SpanReader::read, this);
}

SpanReader::~SpanReader()
{
    mPool.close();
    mThread.join();
}

SpanReader::Span SpanReader::next()
{
    // Given back before waiting, so the reading thread can refill it while the caller waits.
    mPool.give(std::move(mLent));
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait(lock, [this] { return !mReady.empty() || mEnded; });
    // Spans already queued are still handed out after the thread ended; the error is thrown only
    // once they are used up.
    if (mReady.empty()) {
        if (mError) std::rethrow_exception(mError);
        return {};
    }
    Filled filled = std::move(mReady.front());
    mReady.pop_front();
    mLent = std::move(filled.bytes);
    return Span{mLent.get(), filled.length};
}

std::string SpanReader::failure() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mFailure;
}

void SpanReader::read()
{
    std::string failure;
    std::exception_ptr error;
    for (int64_t offset = 0; offset < mLength;) {
        Buffer buffer = mPool.take();
        if (!buffer) break;
        const int64_t want = std::min<int64_t>(SpanDigests::SPAN, mLength - offset);
        const int64_t got = mFile.readAt(offset, buffer.get(), want);
        if (got != want) {
            failure = got < 0 ? std::strerror(errno) : "file ends early";
            break;
        }
        try {
            // Recorded before the span is queued, so the caller never sees a span whose digest is
            // missing.
            if (mDigests) mDigests->recordSpan(buffer.get(), static_cast<size_t>(want));
        } catch (...) {
            error = std::current_exception();
            break;
        }
        offset += want;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mReady.push_back(Filled{std::move(buffer), static_cast<size_t>(want)});
        }
        mChanged.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mEnded = true;
        mFailure = failure;
        mError = error;
    }
    mChanged.notify_all();
}

} // namespace tavi
