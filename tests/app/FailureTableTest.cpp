/*
 * Checks that the table of failure causes agrees with its enum and with the page operators read,
 * and that Expected and Status hold either a value or a coded error. Each row's code must be
 * unique, made only of lowercase letters and underscores, equal to what causeCode returns for the
 * row's cause, and present in docs/failures.md as a table row with its meaning and advice.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "base/Cause.h"
#include "base/Expected.h"

using namespace tavi;

namespace {

// A file that cannot be opened yields an empty string, which the ASSERT_FALSE in the test rejects.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

// The codes are what scripts and records keep: distinct, snake_case, and
// each one documented with its advice on the page operators read.
TEST(FailureTable, EveryCauseHasADistinctDocumentedCodeAndAdvice)
{
    const std::string page = readFile(std::string(TAVI_SOURCE_DIR) + "/docs/failures.md");
    ASSERT_FALSE(page.empty());
    std::set<std::string_view> codes;
    for (const tavi::causes::Row& row : tavi::causes::ROWS) {
        SCOPED_TRACE(std::string(row.code));
        // insert reports false as its second value when a code repeats.
        EXPECT_TRUE(codes.insert(row.code).second) << "a code used twice";
        EXPECT_EQ(row.code.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string_view::npos);
        EXPECT_EQ(tavi::causeCode(row.cause), row.code) << "the enum and the table are in step";
        EXPECT_FALSE(row.advice.empty());
        // The row must appear on the page in exactly this Markdown table form, with the backticks
        // and single spaces included.
        const std::string line =
            "| `" + std::string(row.code) + "` | " + std::string(row.meaning) + " | " + std::string(row.advice) + " |";
        EXPECT_NE(page.find(line), std::string::npos) << "docs/failures.md lacks: " << line;
    }
    EXPECT_EQ(tavi::causeCode(tavi::Cause::Ok), "ok");
    EXPECT_EQ(tavi::causeCode(tavi::Cause::DeviceRefused), "device_refused");
}

TEST(FailureTable, ExpectedHoldsAValueOrTheError)
{
    const tavi::Expected<int> value = 7;
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(*value, 7);
    // fail takes a cause, a detail and the device's answer; within prefixes the detail with a
    // context name and a colon.
    const tavi::Expected<int> failed = tavi::fail(tavi::Cause::DeviceRefused, "request 102/3", "FAIL! (Size)");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().code(), "device_refused");
    EXPECT_EQ(failed.error().answer(), "FAIL! (Size)");
    EXPECT_EQ(failed.error().within("uploadBinaries").detail(), "uploadBinaries: request 102/3");
    EXPECT_TRUE(tavi::Status().ok());
    // A Status built from a failure keeps the failure's code.
    EXPECT_EQ(tavi::Status(tavi::fail(tavi::Cause::DeviceTimeout)).error().code(), "device_timeout");
}
