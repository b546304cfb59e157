#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sqlite3.h>

#include "protocol/DownloadEngine.h"
#include "station/DeviceBoard.h"
#include "station/EventHub.h"
#include "station/FlashJobs.h"
#include "station/HistoryStore.h"
#include "station/PackageShelf.h"
#include "support/PackageMaker.h"
#include "support/TempDir.h"

namespace {

class FakeSource : public DeviceSource {
public:
    std::vector<Device> devices;
    std::vector<Device> attached() override { return devices; }
    std::unique_ptr<DownloadEngine> openEngine(const std::string&, FirmwareData*) override { return nullptr; }
};

std::map<std::string, DeviceBoard::Row> byPath(const DeviceBoard& board)
{
    std::map<std::string, DeviceBoard::Row> rows;
    for (const auto& row : board.rows()) rows[row.path] = row;
    return rows;
}

TEST(DeviceBoardTest, DevicesComeAndGoAndAFinishedOneStaysInSightUntilCleared)
{
    FakeSource source;
    EventHub events;
    auto page = events.subscribe();
    DeviceBoard board(source, events);
    source.devices = {{"/dev/bus/usb/001/002", true, "M1", "S1", ""},
                      {"/dev/bus/usb/001/003", true, "M1", "S2", ""},
                      {"/dev/bus/usb/001/004", false, "", "", "cannot open the device: Permission denied"}};
    board.poll();
    auto rows = byPath(board);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows["/dev/bus/usb/001/002"].state, "idle");
    EXPECT_EQ(rows["/dev/bus/usb/001/003"].serial, "S2");
    EXPECT_EQ(rows["/dev/bus/usb/001/004"].state, "unusable");

    // One flash per device; an unusable or missing device is not flashed.
    DeviceBoard::Row row;
    std::string reason;
    EXPECT_TRUE(board.beginFlash("/dev/bus/usb/001/002", row, reason));
    EXPECT_FALSE(board.beginFlash("/dev/bus/usb/001/002", row, reason));
    EXPECT_EQ(reason, "/dev/bus/usb/001/002 is already flashing");
    EXPECT_FALSE(board.beginFlash("/dev/bus/usb/001/004", row, reason));
    EXPECT_FALSE(board.beginFlash("/dev/bus/usb/009/009", row, reason));
    board.progress("/dev/bus/usb/001/002", 40);
    board.line("/dev/bus/usb/001/002", "system.img");

    // All leave: the idle and unusable rows go, the flashing one stays.
    source.devices.clear();
    board.poll();
    rows = byPath(board);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows["/dev/bus/usb/001/002"].present);
    EXPECT_EQ(rows["/dev/bus/usb/001/002"].progress, 40);
    EXPECT_EQ(rows["/dev/bus/usb/001/002"].lastLine, "system.img");

    board.endFlash("/dev/bus/usb/001/002", false, "Fail uploadBinaries");
    board.poll();
    rows = byPath(board);
    EXPECT_EQ(rows["/dev/bus/usb/001/002"].state, "failed");
    EXPECT_EQ(rows["/dev/bus/usb/001/002"].failure, "Fail uploadBinaries");
    EXPECT_FALSE(board.beginFlash("/dev/bus/usb/001/002", row, reason));  // it left

    // A new device on the same path replaces the finished row.
    source.devices = {{"/dev/bus/usb/001/002", true, "M2", "S9", ""}};
    board.poll();
    rows = byPath(board);
    EXPECT_EQ(rows["/dev/bus/usb/001/002"].serial, "S9");
    EXPECT_EQ(rows["/dev/bus/usb/001/002"].state, "idle");
    EXPECT_TRUE(rows["/dev/bus/usb/001/002"].present);

    EXPECT_TRUE(board.beginFlash("/dev/bus/usb/001/002", row, reason));
    board.endFlash("/dev/bus/usb/001/002", true, "");
    source.devices.clear();
    board.poll();
    board.clearGone();
    EXPECT_TRUE(board.rows().empty());

    // Every change reached the page as an event.
    std::string message;
    int devices = 0;
    int removed = 0;
    while (page->next(message, std::chrono::milliseconds(0)) && !message.empty()) {
        devices += message.rfind("event: device\n", 0) == 0;
        removed += message.rfind("event: removed\n", 0) == 0;
    }
    EXPECT_GE(devices, 10);
    EXPECT_EQ(removed, 3);
}

TEST(FlashJobsTest, FailureLineRunsFromTheFirstFailureReport)
{
    struct Case {
        std::vector<std::string> lines;
        std::string failure;
    } cases[] = {
        {{}, "failed"},
        {{"Setup Connection", "odd end"}, "odd end"},
        {{"Setup Connection", "ioctl bulk write Fail : No such device  19", "Fail uploadBinaries"},
         "ioctl bulk write Fail : No such device  19 | Fail uploadBinaries"},
        {{"Upload Binaries", "FAIL! Model dismatch fail", "X1", "Fail Initialize Connection"},
         "FAIL! Model dismatch fail | X1 | Fail Initialize Connection"},
        // The line that says why comes before the first failure report.
        {{"Upload Binaries", "/fw/AP.tar.md5 changed after it was verified", "Fail uploadBinaries"},
         "/fw/AP.tar.md5 changed after it was verified | Fail uploadBinaries"},
        {{"Setup Connection", "Can not read /fw/AP.tar : Input/output error", "Fail uploadBinaries"},
         "Can not read /fw/AP.tar : Input/output error | Fail uploadBinaries"},
    };
    for (const Case& c : cases) EXPECT_EQ(FlashJobs::failureLine(c.lines), c.failure);
    const std::string longLine(2000, 'x');
    EXPECT_LE(FlashJobs::failureLine({"Fail " + longLine}).size(), 610u);
}

TEST(FlashJobsTest, AFlashWhoseStartCannotBeRecordedIsNotStartedAndItsRowSaysWhy)
{
    TempDir dir;
    const std::string folder = dir.file("firmware");
    std::filesystem::create_directory(folder);
    ASSERT_TRUE(makePackage(folder + "/CSC_good.tar.md5", {"--no-manifest", dir.write("cache.img", "cccc")}));
    const std::string database = dir.file("history.sqlite");

    FakeSource source;
    source.devices = {{"/dev/bus/usb/001/002", true, "M1", "S1", ""}};
    EventHub events;
    DeviceBoard board(source, events);
    board.poll();
    PackageShelf shelf(folder, nullptr);
    std::string error;
    ASSERT_TRUE(shelf.choose("CSC", "CSC_good.tar.md5", error)) << error;
    HistoryStore history(database, std::chrono::milliseconds(200));
    FlashJobs jobs(board, shelf, history, source);

    // Another process holds the database.
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::string reason;
    EXPECT_FALSE(jobs.flash("/dev/bus/usb/001/002", reason));
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    EXPECT_NE(reason.find("not started: the history cannot record it"), std::string::npos) << reason;
    EXPECT_NE(reason.find("locked"), std::string::npos) << reason;
    auto rows = byPath(board);
    EXPECT_EQ(rows["/dev/bus/usb/001/002"].state, "failed");
    EXPECT_EQ(rows["/dev/bus/usb/001/002"].failure, reason);
    EXPECT_TRUE(history.list("").empty());

    // Once it can be written, the flash starts and is recorded (the fake
    // source has no engine: it fails, and says so).
    EXPECT_TRUE(jobs.flash("/dev/bus/usb/001/002", reason)) << reason;
    jobs.waitAll();
    const auto flashes = history.list("");
    ASSERT_EQ(flashes.size(), 1u);
    EXPECT_EQ(flashes[0].result, "failed");
    EXPECT_TRUE(flashes[0].recorded);
    EXPECT_EQ(byPath(board)["/dev/bus/usb/001/002"].record, "");
}

} // namespace
