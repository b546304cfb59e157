// The read-ahead of a check: spans of a real file handed over in order,
// their digests recorded on the reading thread, and a file that comes up
// short, or an early stop, ending the spans cleanly.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "io/ListedFile.h"
#include "io/SpanDigests.h"
#include "io/SpanReader.h"
#include "support/PackageFixture.h"

using namespace tavi;

namespace {

constexpr int64_t SPAN = SpanDigests::SPAN;

struct Opened {
    TempDir dir;
    std::string path;
    std::string bytes;
    std::shared_ptr<const ListedFile> file;
};

// A file of random bytes made by head, opened as a package is.
std::unique_ptr<Opened> openNoise(int64_t size)
{
    auto opened = std::make_unique<Opened>();
    opened->path = opened->dir.file("noise.bin");
    runShell("head -c " + std::to_string(size) + " /dev/urandom > '" + opened->path + "'");
    opened->bytes = readFile(opened->path);
    std::string reason;
    opened->file = ListedFile::open(opened->path, reason);
    EXPECT_TRUE(opened->file) << reason;
    return opened;
}

TEST(SpanReader, HandsOverTheFileInOrderAndRecordsItsSpans)
{
    const struct {
        int64_t size;
        int64_t length;  // read from offset 0
    } cases[] = {
        {0, 0},
        {1000, 1000},
        {SPAN, SPAN},
        {5 * SPAN + 777, 5 * SPAN + 777},
        {5 * SPAN + 777, 2 * SPAN + 5},  // the first bytes only
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("file of " + std::to_string(c.size) + ", " + std::to_string(c.length) + " read");
        auto opened = openNoise(c.size);
        ASSERT_TRUE(opened->file);
        SpanDigests digests;
        std::string got;
        {
            SpanReader reader(*opened->file, c.length, &digests);
            for (SpanReader::Span span = reader.next(); span.length > 0; span = reader.next()) {
                EXPECT_TRUE(span.length == static_cast<size_t>(SPAN) || got.size() + span.length == static_cast<size_t>(c.length));
                got.append(span.data, span.length);
            }
            EXPECT_EQ(reader.failure(), "");
        }
        EXPECT_TRUE(got == opened->bytes.substr(0, static_cast<size_t>(c.length)));
        digests.finish();
        ASSERT_EQ(digests.coveredBytes(), c.length);
        for (int64_t i = 0; i * SPAN < c.length; ++i) {
            EXPECT_TRUE(digests.check(i, opened->bytes.data() + i * SPAN, static_cast<size_t>(digests.spanLength(i)))) << i;
        }
    }
}

// A file cut while it is read (here by the read tap, after the second
// span): the spans read before are handed over, then the end, with why.
TEST(SpanReader, AFileCutShortEndsTheSpans)
{
    auto opened = openNoise(6 * SPAN);
    ASSERT_TRUE(opened->file);
    const std::string path = opened->path;
    std::vector<int64_t> offsets;
    opened->file->setReadTap([&](int64_t offset, const char*, int64_t) {
        offsets.push_back(offset);
        if (offset == SPAN) {
            ASSERT_EQ(::truncate(path.c_str(), 3 * SPAN + 10), 0);
        }
    });
    int64_t got = 0;
    {
        SpanReader reader(*opened->file, opened->file->size(), nullptr);
        for (SpanReader::Span span = reader.next(); span.length > 0; span = reader.next()) {
            EXPECT_EQ(std::string(span.data, span.length), opened->bytes.substr(static_cast<size_t>(got), span.length));
            got += static_cast<int64_t>(span.length);
        }
        EXPECT_EQ(reader.failure(), "file ends early");
    }
    opened->file->setReadTap(nullptr);
    EXPECT_EQ(got, 3 * SPAN);
    EXPECT_EQ(offsets, (std::vector<int64_t>{0, SPAN, 2 * SPAN, 3 * SPAN}));
}

// A check that stops early (a mismatch found, an exception) drops the
// reader with spans read ahead, lent out or not yet read: it stops at once.
TEST(SpanReader, DroppedAtAnyPoint)
{
    auto opened = openNoise(8 * SPAN);
    ASSERT_TRUE(opened->file);
    for (int taken = 0; taken <= 8; ++taken) {
        SpanDigests digests;
        SpanReader reader(*opened->file, opened->file->size(), taken % 2 ? &digests : nullptr);
        for (int i = 0; i < taken; ++i) ASSERT_GT(reader.next().length, 0u);
    }
}

} // namespace
