/*
 * Records a keyed 64-bit digest for each span of a file's bytes, taken in order from offset 0, and
 * later checks a span read back against it. append copies bytes into pool buffers, and each full
 * span goes through handOver to a queue served by a recording thread, started at the first
 * hand-over, which digests spans in queue order so that a span's index is its position in
 * mDigests. recordSpan digests on the caller's thread instead. finish hands over the last partial
 * span and waits for the thread to drain; only after that does check accept anything.
 */
#include "io/SpanDigests.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include <cryptopp/aes.h>
#include <cryptopp/osrng.h>
#include <cryptopp/vmac.h>

namespace tavi {

class SpanDigests::Mac {
public:
    explicit Mac(const std::array<unsigned char, 16>& key) : mKey(key) {}
    void start(int64_t index)
    {
        // The nonce is the span's index; its first bit stays clear. The key
        // is set again with each nonce: after Resynchronize through the
        // nonces 0, 1, 2, ... in turn, Crypto++'s VMAC with 64-bit tags gave
        // wrong tags from nonce 256 on (a stale pad), so the recorded digest
        // of every span past 256 MiB differed from a fresh computation.
        CryptoPP::byte nonce[16] = {};
        uint64_t value = static_cast<uint64_t>(index);
        // The index goes big-endian into the last eight bytes: index 1 gives a nonce that is all
        // zero except a final 01.
        for (int i = 0; i < 8; ++i) nonce[15 - i] = static_cast<CryptoPP::byte>(value >> (8 * i));
        mMac.SetKeyWithIV(mKey.data(), mKey.size(), nonce, sizeof nonce);
    }
    void update(const char* data, size_t length)
    {
        mMac.Update(reinterpret_cast<const CryptoPP::byte*>(data), length);
    }
    uint64_t finish()
    {
        CryptoPP::byte tag[8];
        mMac.TruncatedFinal(tag, sizeof tag);
        uint64_t value = 0;
        // The eight tag bytes are taken in host byte order; the value is only compared with
        // digests made the same way by this object.
        std::memcpy(&value, tag, sizeof value);
        return value;
    }

private:
    std::array<unsigned char, 16> mKey;
    CryptoPP::VMAC<CryptoPP::AES, 64> mMac;
};

SpanDigests::SpanDigests() : mPool(BUFFERS, static_cast<size_t>(SPAN))
{
    // The key comes from the operating system's random source and stays inside this object.
    CryptoPP::OS_GenerateRandomBlock(false, mKey.data(), mKey.size());
}

SpanDigests::~SpanDigests()
{
    // Without draining: spans still queued get no digest, and since finish never ran, check
    // accepts nothing.
    stop(false);
}

void SpanDigests::append(const char* data, size_t length)
{
    if (mFinished) throw std::logic_error("span digests already finished");
    while (length > 0) {
        if (!mFilling) mFilling = mPool.take();
        // Example: with mInSpan = SPAN - 10 and length 30, 10 bytes complete the span, which is
        // handed over, and 20 start the next buffer.
        size_t room = static_cast<size_t>(SPAN) - mInSpan;
        size_t take = length < room ? length : room;
        std::memcpy(mFilling.get() + mInSpan, data, take);
        data += take;
        length -= take;
        mInSpan += take;
        mCovered += static_cast<int64_t>(take);
        if (mInSpan == static_cast<size_t>(SPAN)) {
            handOver(std::move(mFilling), mInSpan);
            mInSpan = 0;
        }
    }
}

void SpanDigests::append(std::unique_ptr<char[]>& block, size_t length)
{
    if (mFinished) throw std::logic_error("span digests already finished");
    // Only a block holding exactly one whole span while nothing is partly filled can be passed on
    // without a copy; anything else, such as the last short block, is copied.
    if (mInSpan != 0 || length != static_cast<size_t>(SPAN)) {
        append(block.get(), length);
        return;
    }
    // The caller must get a SPAN-byte buffer back; a held, empty mFilling is reused, else one
    // comes from the pool.
    Buffer replacement = mFilling ? std::move(mFilling) : mPool.take();
    handOver(std::move(block), length);
    block = std::move(replacement);
    mCovered += SPAN;
}

void SpanDigests::recordSpan(const char* data, size_t length)
{
    if (mFinished) throw std::logic_error("span digests already finished");
    // Refused once append has started the thread or left a partial span, or once a short span has
    // ended the recording (mCovered no longer a multiple of SPAN), so that a digest's index stays
    // offset / SPAN.
    if (mInSpan != 0 || mThread.joinable() || mCovered % SPAN != 0 || length > static_cast<size_t>(SPAN)) {
        throw std::logic_error("span digests: a span out of place");
    }
    // An empty span adds no digest, so the digest count and spanLength stay in step.
    if (length == 0) return;
    if (!mCallerMac) mCallerMac = std::make_unique<Mac>(mKey);
    mDigests.push_back(digest(*mCallerMac, static_cast<int64_t>(mDigests.size()), data, length));
    mCovered += static_cast<int64_t>(length);
}

void SpanDigests::finish()
{
    if (mFinished) return;
    // The partial last span, e.g. 100 bytes, gets its own digest, and spanLength of its index is
    // then 100.
    if (mInSpan > 0) handOver(std::move(mFilling), mInSpan);
    mInSpan = 0;
    mFilling.reset();
    stop(true);
    mPool.release();
    mFinished = true;
    if (mFailure) {
        // Digests that may lack a span accept nothing.
        mDigests.clear();
        std::rethrow_exception(mFailure);
    }
}

void SpanDigests::handOver(Buffer bytes, size_t length)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mQueue.push_back(Span{std::move(bytes), length});
    }
    mChanged.notify_all();
    // The thread starts only at the first hand-over, so a recording made with recordSpan alone
    // never starts one, which recordSpan's joinable test relies on.
    if (!mThread.joinable()) mThread = std::thread(&SpanDigests::record, this);
}

void SpanDigests::record()
{
    Mac mac(mKey);
    bool failed = false;
    for (;;) {
        Span span;
        {
            std::unique_lock<std::mutex> lock(mMutex);
            mChanged.wait(lock, [this] { return !mQueue.empty() || mStopping; });
            // Draining, the thread goes on until the queue is empty; without draining it returns
            // at once.
            if (mStopping && (!mDrain || mQueue.empty())) return;
            span = std::move(mQueue.front());
            mQueue.pop_front();
        }
        // After a failure, later spans get no digest, since their index would be off by the
        // missing one, but their buffers still go back to the pool so that append can take them
        // again.
        if (!failed) {
            try {
                const int64_t index = static_cast<int64_t>(mDigests.size());
                mDigests.push_back(digest(mac, index, span.bytes.get(), span.length));
            } catch (...) {
                failed = true;
                std::lock_guard<std::mutex> lock(mMutex);
                mFailure = std::current_exception();
            }
        }
        mPool.give(std::move(span.bytes));
    }
}

void SpanDigests::stop(bool drain)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
        mDrain = drain;
    }
    mChanged.notify_all();
    if (mThread.joinable()) mThread.join();
}

int64_t SpanDigests::spanLength(int64_t index) const
{
    // Example: with mCovered = 2 * SPAN + 100, index 1 gives SPAN, index 2 gives 100 and index 3
    // gives 0.
    if (index < 0 || index * SPAN >= mCovered) return 0;
    int64_t left = mCovered - index * SPAN;
    return left < SPAN ? left : SPAN;
}

uint64_t SpanDigests::digest(Mac& mac, int64_t index, const char* data, size_t length) const
{
    mac.start(index);
    mac.update(data, length);
    return mac.finish();
}

bool SpanDigests::check(int64_t index, const char* data, size_t length) const
{
    // Before finish the recording thread may still write mDigests, so nothing is checked; after a
    // failed finish the list is empty and every check fails.
    if (!mFinished || index < 0 || static_cast<size_t>(index) >= mDigests.size()) return false;
    if (static_cast<int64_t>(length) != spanLength(index)) return false;
    // A Mac of its own per call, so concurrent checks share no state.
    Mac mac(mKey);
    return digest(mac, index, data, length) == mDigests[static_cast<size_t>(index)];
}

} // namespace tavi
