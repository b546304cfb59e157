/*
 * Records a keyed 64-bit VMAC-AES tag for each SPAN-byte span of a byte stream as it is appended,
 * then checks a later reading of a span against its tag. The key is random per object, so tags
 * only compare within it. append feeds bytes into the open span's Mac and closes and restarts it
 * at each span boundary; finish closes a partial last span and ends recording; check works only
 * after finish and recomputes with a fresh Mac under the same key.
 */
#include "verify/SpanDigests.h"

#include <cstring>
#include <stdexcept>

#include <cryptopp/aes.h>
#include <cryptopp/osrng.h>
#include <cryptopp/vmac.h>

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
        // The index fills the last eight bytes, most significant first: index 258 gives nonce[14]
        // = 1 and nonce[15] = 2.
        uint64_t value = static_cast<uint64_t>(index);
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
        // Host byte order; tags are only compared within this process, so any order works.
        std::memcpy(&value, tag, sizeof value);
        return value;
    }

private:
    std::array<unsigned char, 16> mKey;
    CryptoPP::VMAC<CryptoPP::AES, 64> mMac;
};

SpanDigests::SpanDigests()
{
    CryptoPP::OS_GenerateRandomBlock(false, mKey.data(), mKey.size());
    mRecording = std::make_unique<Mac>(mKey);
    mRecording->start(0);
}

SpanDigests::~SpanDigests() = default;

void SpanDigests::append(const char* data, size_t length)
{
    if (mFinished) throw std::logic_error("span digests already finished");
    while (length > 0) {
        // Taking at most room bytes closes every span at exactly SPAN bytes, however the appends
        // are sized.
        size_t room = static_cast<size_t>(SPAN) - mInSpan;
        size_t take = length < room ? length : room;
        mRecording->update(data, take);
        data += take;
        length -= take;
        mInSpan += take;
        mCovered += static_cast<int64_t>(take);
        if (mInSpan == static_cast<size_t>(SPAN)) {
            mDigests.push_back(mRecording->finish());
            mInSpan = 0;
            // The next span's nonce is its index, which equals the count of tags so far.
            mRecording->start(static_cast<int64_t>(mDigests.size()));
        }
    }
}

void SpanDigests::finish()
{
    if (mFinished) return;
    // An empty stream, or one ending on a boundary, adds no tag here.
    if (mInSpan > 0) mDigests.push_back(mRecording->finish());
    mRecording.reset();
    mFinished = true;
}

int64_t SpanDigests::spanLength(int64_t index) const
{
    // Only the last span can be short: with 2.5 spans covered, index 2 gives half a span and index
    // 3 gives 0.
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
    if (!mFinished || index < 0 || static_cast<size_t>(index) >= mDigests.size()) return false;
    if (static_cast<int64_t>(length) != spanLength(index)) return false;
    // A fresh Mac keeps check const.
    Mac mac(mKey);
    return digest(mac, index, data, length) == mDigests[static_cast<size_t>(index)];
}
