// The keyed span digests: recorded from bytes handed over in any pieces,
// they accept exactly the recorded spans and nothing else.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/SpanDigests.h"

using namespace tavi;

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

// A check reads into one block of SPAN bytes again and again and hands each
// block over: whole spans are taken as they are (the caller gets another
// block), anything else is copied. Whatever the mix, each span is recorded
// once and in its place, and the block the caller holds is a whole one.
TEST(SpanDigests, BlocksHandedOverAreRecordedInTheirPlace)
{
    const std::string file = bytesOf(static_cast<size_t>(6 * SPAN + 777));
    struct Case {
        const char* what;
        std::vector<size_t> pieces;  // handed over in turn, the rest as whole blocks
    } cases[] = {
        {"whole blocks", {}},
        {"a short piece first, so no block starts a span", {1000}},
        {"realigned by a piece that ends a span", {1000, static_cast<size_t>(SPAN) - 1000}},
        {"a tar header, then blocks", {512, 512, static_cast<size_t>(SPAN) - 1024}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SpanDigests digests;
        std::unique_ptr<char[]> block(new char[static_cast<size_t>(SPAN)]);
        size_t at = 0;
        auto hand = [&](size_t length) {
            std::memcpy(block.get(), file.data() + at, length);
            digests.append(block, length);
            at += length;
            // The block now held is whole, and what it held before is not read
            // again by the recording once the caller writes over it.
            std::memset(block.get(), 0x5a, static_cast<size_t>(SPAN));
        };
        for (size_t piece : c.pieces) hand(piece);
        while (at < file.size()) hand(std::min<size_t>(static_cast<size_t>(SPAN), file.size() - at));
        digests.finish();
        ASSERT_EQ(digests.coveredBytes(), static_cast<int64_t>(file.size()));
        for (int64_t i = 0; i < 7; ++i) {
            EXPECT_TRUE(digests.check(i, file.data() + i * SPAN, static_cast<size_t>(digests.spanLength(i)))) << i;
        }
    }
}

// A check that fails half-way drops its digests without finishing them:
// the recording stops with spans still waiting, at any point.
TEST(SpanDigests, DroppedWhileRecording)
{
    const std::string span = bytesOf(static_cast<size_t>(SPAN));
    for (int spans = 0; spans < 12; ++spans) {
        auto digests = std::make_unique<SpanDigests>();
        for (int i = 0; i < spans; ++i) digests->append(span.data(), span.size() - (i % 2 ? 100 : 0));
        digests.reset();
    }
}
// A reader thread records whole spans where it read them; a span after the
// short last one, or after bytes handed over in pieces, is out of place.
TEST(SpanDigests, SpansRecordedByTheReaderAreOnlyTakenInPlace)
{
    const std::string file = bytesOf(static_cast<size_t>(SPAN + 10));
    SpanDigests digests;
    digests.recordSpan(file.data(), static_cast<size_t>(SPAN));
    digests.recordSpan(file.data() + SPAN, 10);
    EXPECT_THROW(digests.recordSpan(file.data(), 10), std::logic_error);
    digests.finish();
    EXPECT_TRUE(digests.check(0, file.data(), static_cast<size_t>(SPAN)));
    EXPECT_TRUE(digests.check(1, file.data() + SPAN, 10));

    SpanDigests pieces;
    pieces.append(file.data(), 100);
    EXPECT_THROW(pieces.recordSpan(file.data() + 100, static_cast<size_t>(SPAN)), std::logic_error);
}
} // namespace
