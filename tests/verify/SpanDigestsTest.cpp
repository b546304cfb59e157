// The keyed span digests: recorded from bytes handed over in any pieces,
// they accept exactly the recorded spans and nothing else.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "verify/SpanDigests.h"

namespace {

constexpr int64_t SPAN = SpanDigests::SPAN;

std::string bytesOf(size_t size)
{
    std::string bytes(size, '\0');
    uint32_t x = 12345;
    for (char& c : bytes) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

TEST(SpanDigests, AcceptExactlyTheRecordedSpans)
{
    // Two whole spans and a short last one, handed over in odd pieces.
    const std::string file = bytesOf(static_cast<size_t>(2 * SPAN + 1000));
    SpanDigests digests;
    for (size_t at = 0; at < file.size(); at += 333333) digests.append(file.data() + at, std::min<size_t>(333333, file.size() - at));
    digests.finish();
    EXPECT_EQ(digests.coveredBytes(), static_cast<int64_t>(file.size()));
    EXPECT_EQ(digests.spanLength(2), 1000);
    EXPECT_EQ(digests.spanLength(3), 0);

    auto span = [&](int64_t index) { return file.substr(static_cast<size_t>(index * SPAN), static_cast<size_t>(digests.spanLength(index))); };
    for (int64_t i = 0; i < 3; ++i) EXPECT_TRUE(digests.check(i, span(i).data(), span(i).size())) << i;

    std::string flipped = span(1);
    flipped[SPAN / 2] ^= 1;
    EXPECT_FALSE(digests.check(1, flipped.data(), flipped.size()));
    // A span's bytes under another index, cut, grown or past the end.
    EXPECT_FALSE(digests.check(0, span(1).data(), span(1).size()));
    EXPECT_FALSE(digests.check(2, span(2).data(), 999));
    EXPECT_FALSE(digests.check(2, (span(2) + "x").data(), 1001));
    EXPECT_FALSE(digests.check(3, "", 0));

}

// Packages run to gigabytes: every span of a file of many hundred MiB is
// accepted as recorded (the digests of the spans past 256 MiB once went
// wrong while the earlier ones held).
TEST(SpanDigests, EverySpanOfALargeFileIsAccepted)
{
    constexpr int64_t spans = 700;
    std::string span = bytesOf(static_cast<size_t>(SPAN));
    auto stamp = [&](int64_t index) {
        for (size_t at = 0; at < span.size(); at += 65536) std::memcpy(&span[at], &index, sizeof index);
    };
    SpanDigests digests;
    for (int64_t i = 0; i < spans; ++i) {
        stamp(i);
        digests.append(span.data(), span.size());
    }
    digests.finish();
    int64_t refused = 0;
    for (int64_t i = 0; i < spans; ++i) {
        stamp(i);
        if (!digests.check(i, span.data(), span.size())) ++refused;
    }
    EXPECT_EQ(refused, 0);
    stamp(0);
    EXPECT_FALSE(digests.check(spans - 1, span.data(), span.size()));
}

TEST(SpanDigests, NothingIsAcceptedBeforeTheRecordingEnds)
{
    const std::string file = bytesOf(100);
    SpanDigests digests;
    digests.append(file.data(), file.size());
    EXPECT_FALSE(digests.check(0, file.data(), file.size()));
    digests.finish();
    EXPECT_TRUE(digests.check(0, file.data(), file.size()));
}

} // namespace
