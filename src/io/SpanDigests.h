#pragma once
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/Sizes.h"
#include "io/BufferPool.h"

namespace tavi {

// Keyed digests of every 1 MiB span of a file, recorded while its bytes are
// checked against their MD5 trailer or signed manifest, so that every byte
// read from the file later can be shown to be a byte that was checked.
//
// The digest is VMAC-64 over AES-128 with a random key made for this object
// (and never shown) and the span's index as the nonce: someone who can
// rewrite the file cannot know, let alone forge, a span's digest.
//
// Recording takes the file's bytes in order from offset 0. The digests are
// computed on a thread of their own, so that the check that hands the bytes
// over keeps its core: append() gathers each span in a buffer of its own and
// hands it to that thread (at most BUFFERS spans are held at once, and
// append() waits for the thread while they are all taken); finish() waits
// for the last digest. An object destroyed without finish() (a check that
// failed half-way) stops its thread first. check() may be called from
// several threads at once.
class SpanDigests {
public:
    static constexpr int64_t SPAN = Sizes::READ_SPAN;
    // Span buffers in use at most: the one being filled, and those waiting
    // for or being digested by the recording thread.
    static constexpr int BUFFERS = 3;

    SpanDigests();
    ~SpanDigests();
    SpanDigests(const SpanDigests&) = delete;
    SpanDigests& operator=(const SpanDigests&) = delete;

    // Records the next length bytes of the file.
    void append(const char* data, size_t length);
    // The same for bytes in a block of SPAN bytes that the caller then reads
    // into again: a block that holds exactly the next whole span is taken as
    // it is, and the caller gets another block of SPAN bytes in its place.
    void append(std::unique_ptr<char[]>& block, size_t length);
    // Records the next whole span (or the last, shorter one) on the calling
    // thread, without a copy or a hand-over: for a caller that reads the
    // file on a thread of its own (SpanReader). Not mixed with append() in
    // one recording.
    void recordSpan(const char* data, size_t length);
    // Ends the recording: the last, shorter span gets its digest. Waits for
    // the recording thread, and throws what it failed with, if it failed.
    void finish();

    // Bytes of the file covered, from offset 0.
    int64_t coveredBytes() const { return mCovered; }
    // Bytes of span index (SPAN, or less for the last one); 0 past the end.
    int64_t spanLength(int64_t index) const;
    // True when length bytes of data are exactly span index as recorded.
    bool check(int64_t index, const char* data, size_t length) const;

private:
    class Mac;
    uint64_t digest(Mac& mac, int64_t index, const char* data, size_t length) const;

    using Buffer = BufferPool::Buffer;
    struct Span {
        Buffer bytes;
        size_t length = 0;
    };
    // Hands the span being filled to the recording thread.
    void handOver(Buffer bytes, size_t length);
    // The recording thread: digests the spans handed over, in order.
    void record();
    // Stops the recording thread (after the spans handed over when drain,
    // else at once) and waits for it.
    void stop(bool drain);

    std::array<unsigned char, 16> mKey{};
    std::vector<uint64_t> mDigests;  // written by the recording thread until it stops
    std::unique_ptr<Mac> mCallerMac;  // recordSpan()'s, made on its first span
    int64_t mCovered = 0;
    bool mFinished = false;
    // The span being filled.
    Buffer mFilling;
    size_t mInSpan = 0;
    // The span buffers: taken for filling, given back by the recording
    // thread once a span is digested.
    BufferPool mPool;

    // Shared with the recording thread, under mMutex.
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::deque<Span> mQueue;
    bool mStopping = false;
    bool mDrain = true;
    std::exception_ptr mFailure;
    std::thread mThread;
};

} // namespace tavi
