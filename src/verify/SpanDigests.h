#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Keyed digests of every 1 MiB span of a file, recorded while its bytes are
// checked against their MD5 trailer or signed manifest, so that every byte
// read from the file later can be shown to be a byte that was checked.
//
// The digest is VMAC-64 over AES-128 with a random key made for this object
// (and never shown) and the span's index as the nonce: someone who can
// rewrite the file cannot know, let alone forge, a span's digest.
//
// Recording takes the file's bytes in order from offset 0. check() may be
// called from several threads at once.
class SpanDigests {
public:
    static constexpr int64_t SPAN = 1048576;

    SpanDigests();
    ~SpanDigests();
    SpanDigests(const SpanDigests&) = delete;
    SpanDigests& operator=(const SpanDigests&) = delete;

    // Records the next length bytes of the file.
    void append(const char* data, size_t length);
    // Ends the recording: the last, shorter span gets its digest.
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

    std::array<unsigned char, 16> mKey{};
    std::vector<uint64_t> mDigests;
    int64_t mCovered = 0;
    bool mFinished = false;
    // The span being recorded.
    std::unique_ptr<Mac> mRecording;
    size_t mInSpan = 0;
};
