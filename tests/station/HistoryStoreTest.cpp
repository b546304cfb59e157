#include <gtest/gtest.h>

#include <sqlite3.h>

#include "station/HistoryStore.h"
#include "support/TempDir.h"

namespace {

const std::vector<HistoryStore::Package> PACKAGES = {{"AP", "AP_x.tar.md5", "aa11"}, {"CSC", "CSC_y.tar", "bb22"}};

TEST(HistoryStoreTest, FlashesAreKeptNewestFirstAndFilteredBySerial)
{
    TempDir dir;
    HistoryStore store(dir.file("sub/folder/history.sqlite"));
    const int64_t first = store.begin("R58N1", "EMU-1000", "/dev/bus/usb/001/002", PACKAGES);
    const int64_t second = store.begin("R58N2", "EMU-1000", "/dev/bus/usb/001/003", PACKAGES);
    store.finish(first, true, "", 1234);
    store.finish(second, false, "Fail uploadBinaries", 99);

    const auto all = store.list("");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].serial, "R58N2");
    EXPECT_EQ(all[0].result, "failed");
    EXPECT_EQ(all[0].failure, "Fail uploadBinaries");
    EXPECT_EQ(all[1].result, "done");
    EXPECT_EQ(all[1].durationMs, 1234);
    ASSERT_EQ(all[1].packages.size(), 2u);
    EXPECT_EQ(all[1].packages[1].name, "CSC_y.tar");
    EXPECT_EQ(all[1].packages[1].sha256, "bb22");

    EXPECT_EQ(store.list("N1").size(), 1u);
    EXPECT_EQ(store.list("R58N").size(), 2u);
    EXPECT_TRUE(store.list("%").empty());  // a filter is text, not a pattern
    EXPECT_TRUE(store.list("zzz").empty());
}

TEST(HistoryStoreTest, WritesAheadAndMarksFlashesOfAnEndedStationInterrupted)
{
    TempDir dir;
    const std::string path = dir.file("history.sqlite");
    {
        HistoryStore store(path);
        store.begin("S1", "M", "/dev/bus/usb/001/002", PACKAGES);  // never finished
        const int64_t done = store.begin("S2", "M", "/dev/bus/usb/001/003", PACKAGES);
        store.finish(done, true, "", 5);
    }
    HistoryStore reopened(path);
    EXPECT_EQ(reopened.interruptedAtOpen(), 1);
    const auto flashes = reopened.list("");
    ASSERT_EQ(flashes.size(), 2u);
    EXPECT_EQ(flashes[1].serial, "S1");
    EXPECT_EQ(flashes[1].result, "interrupted");
    EXPECT_EQ(flashes[0].result, "done");

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

TEST(HistoryStoreTest, CsvQuotesFieldsAndDefusesFormulas)
{
    TempDir dir;
    HistoryStore store(dir.file("history.sqlite"));
    const int64_t id = store.begin("=HYPERLINK(\"x\")", "M,1", "/dev/bus/usb/001/002", PACKAGES);
    store.finish(id, false, "line one\nline \"two\"", 7);
    const std::string csv = store.csv("");
    EXPECT_EQ(csv, "id,started,serial,model,path,packages,result,failure,duration_ms\r\n"
                   "1," + store.list("")[0].started +
                   ",\"'=HYPERLINK(\"\"x\"\")\",\"M,1\",/dev/bus/usb/001/002,"
                   "AP=AP_x.tar.md5 sha256:aa11; CSC=CSC_y.tar sha256:bb22,failed,"
                   "\"line one\nline \"\"two\"\"\",7\r\n");
}

TEST(HistoryStoreTest, UnusableFileIsNamedWithTheReason)
{
    TempDir dir;
    const std::string notADatabase = dir.write("junk.sqlite", std::string(4096, 'x'));
    try {
        HistoryStore store(notADatabase);
        FAIL() << "opened a file that is no database";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(notADatabase), std::string::npos) << e.what();
    }
}

} // namespace
