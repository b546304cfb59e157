/*
 * Tests the station's device board, its flash jobs and its event hub. DeviceBoard::poll takes the
 * device list from a DeviceSource and turns it into rows keyed by path, publishing each change
 * through BoardEvents to an EventHub. beginFlash, progress, line and endFlash move a row through
 * its states, and clearGone drops rows whose devices left. FlashJobs ties the board to the package
 * chosen on a PackageShelf, a HistoryStore and the source; it runs each flash and records its
 * result, log and failure, and its arrived decides whether a newly seen device is flashed without
 * a click. The emulated bench gives real runs whose byte counts and logs the tests check.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <sqlite3.h>

#include "EmulatedBench.h"
#include "runner/DeviceRun.h"
#include "protocol/DownloadEngine.h"
#include "station/flash/DeviceBoard.h"
#include "station/http/BoardEvents.h"
#include "station/http/EventHub.h"
#include "station/http/Wire.h"
#include "station/flash/FlashJobs.h"
#include "station/record/HistoryStore.h"
#include "support/OpenHistory.h"
#include "station/flash/PackageShelf.h"
#include "support/PackageMaker.h"
#include "support/TempDir.h"

using namespace tavi;

namespace {

// Hands poll whatever devices the test puts in its list. It opens no engine, so a flash started
// through it cannot run and ends failed.
class FakeSource : public DeviceSource {
public:
    std::vector<Device> devices;
    std::vector<Device> attached() override { return devices; }
    std::unique_ptr<DownloadEngine> openEngine(const std::string&, const FirmwareData&, Reporter&) override { return nullptr; }
};

// Rows keyed by path so tests can look one up; indexing a path the board lacks yields a default
// row.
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
    BoardEvents relay(events);
    DeviceBoard board(source, relay);
    // The third device is not usable and carries a reason, which makes its row unusable rather
    // than idle.
    source.devices = {{"/dev/bus/usb/001/002", true, "M1", "S1", "", ""},
                      {"/dev/bus/usb/001/003", true, "M1", "S2", "", ""},
                      {"/dev/bus/usb/001/004", false, "", "", "cannot open the device: Permission denied", ""}};
    board.poll();
    auto rows = byPath(board);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rowStateName(rows["/dev/bus/usb/001/002"].state), std::string("idle"));
    EXPECT_EQ(rows["/dev/bus/usb/001/003"].serial, "S2");
    EXPECT_EQ(rowStateName(rows["/dev/bus/usb/001/004"].state), std::string("unusable"));
    // Scripts read a row's JSON as text: these fields stay side by side.
    EXPECT_NE(Wire::rowText(rows["/dev/bus/usb/001/002"])
                  .find(R"("path":"/dev/bus/usb/001/002","present":true,"progress":0,"record":"","serial":"S1")"),
              std::string::npos)
        << Wire::rowText(rows["/dev/bus/usb/001/002"]);

    // One flash per device; an unusable or missing device is not flashed.
    EXPECT_TRUE(board.beginFlash("/dev/bus/usb/001/002").ok());
    // A second beginFlash on a path already flashing is refused with code flash_refused and a
    // detail naming the path.
    const tavi::Expected<DeviceBoard::Row> twice = board.beginFlash("/dev/bus/usb/001/002");
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error().code(), "flash_refused");
    EXPECT_EQ(twice.error().detail(), "/dev/bus/usb/001/002 is already flashing");
    EXPECT_FALSE(board.beginFlash("/dev/bus/usb/001/004").ok());
    // A path the board has no row for is refused as well.
    EXPECT_FALSE(board.beginFlash("/dev/bus/usb/009/009").ok());
    board.progress("/dev/bus/usb/001/002", 40);
    board.line("/dev/bus/usb/001/002", "system.img");

    // All leave: the idle and unusable rows go, the flashing one stays.
    source.devices.clear();
    // Idle and unusable rows go when their device leaves. The flashing row stays, with present
    // false and its progress and last line kept.
    board.poll();
    rows = byPath(board);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows["/dev/bus/usb/001/002"].present);
    EXPECT_EQ(rows["/dev/bus/usb/001/002"].progress, 40);
    EXPECT_EQ(rows["/dev/bus/usb/001/002"].lastLine, "system.img");

    // The failed row stays in sight after the flash ends. A new beginFlash on it is refused, since
    // no device is present there.
    board.endFlash("/dev/bus/usb/001/002", false, "Fail uploadBinaries");
    board.poll();
    rows = byPath(board);
    EXPECT_EQ(rowStateName(rows["/dev/bus/usb/001/002"].state), std::string("failed"));
    EXPECT_EQ(rows["/dev/bus/usb/001/002"].failure, "Fail uploadBinaries");
    EXPECT_FALSE(board.beginFlash("/dev/bus/usb/001/002").ok());  // it left

    // A new device on the same path replaces the finished row.
    source.devices = {{"/dev/bus/usb/001/002", true, "M2", "S9", "", ""}};
    // The finished row is replaced by the new device's row, with its serial, idle state and
    // presence.
    board.poll();
    rows = byPath(board);
    EXPECT_EQ(rows["/dev/bus/usb/001/002"].serial, "S9");
    EXPECT_EQ(rowStateName(rows["/dev/bus/usb/001/002"].state), std::string("idle"));
    EXPECT_TRUE(rows["/dev/bus/usb/001/002"].present);

    EXPECT_TRUE(board.beginFlash("/dev/bus/usb/001/002").ok());
    board.endFlash("/dev/bus/usb/001/002", true, "");
    source.devices.clear();
    board.poll();
    // The second flash on this path has ended and its device has left, so clearGone removes the
    // row and the board is empty.
    board.clearGone();
    EXPECT_TRUE(board.rows().empty());

    // Every change reached the page as an event.
    std::string message;
    int devices = 0;
    int removed = 0;
    // next with a zero wait returns false once the queue is empty; an empty message also ends the
    // loop.
    while (page->next(message, std::chrono::milliseconds(0)) && !message.empty()) {
        devices += message.rfind("event: device\n", 0) == 0;
        removed += message.rfind("event: removed\n", 0) == 0;
    }
    EXPECT_GE(devices, 10);
    // Three removals: the idle and the unusable row when all devices left, and the finished row
    // cleared by clearGone.
    EXPECT_EQ(removed, 3);
}

// Builds a run result by hand so failureText can be checked without a run.
DeviceRunResult result(bool success, const std::string& step, std::vector<std::string> reason)
{
    DeviceRunResult r;
    r.success = success;
    r.step = step;
    r.reason = std::move(reason);
    return r;
}

TEST(FlashJobsTest, TheFailureShownIsTheFailedStepAndItsLines)
{
    struct Case {
        DeviceRunResult result;
        std::string failure;
    } cases[] = {
        {result(true, "", {}), ""},
        {result(false, "", {}), "failed"},
        {result(false, "open", {}), "open"},
        {result(false, "open", {"emulated device: no device at this path"}), "open: emulated device: no device at this path"},
        {result(false, "uploadBinaries", {"ioctl bulk write Fail : No such device  19", "transmitData Write Fail"}),
         "uploadBinaries: ioctl bulk write Fail : No such device  19 | transmitData Write Fail"},
    };
    // With no step the text is just failed. A step with lines gives the step, a colon, and the
    // lines joined by " | ", as in the last case.
    for (const Case& c : cases) EXPECT_EQ(c.result.failureText(), c.failure);
}

// A bench of emulated devices behind the station's jobs: results, logs and
// byte counts come from the runs themselves.
class StationBench : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Three images of one data packet each: the failing device
        // breaks off in the second.
        std::vector<std::string> args = {"--no-manifest"};
        // Each image holds 300000 copies of the first letter of its name, so a full run sends
        // 900000 bytes.
        for (const char* name : {"boot.img", "system.img", "vendor.img"})
            args.push_back(dir.write(name, std::string(300000, name[0])));
        ASSERT_TRUE(makePackage(folder + "/AP_bench.tar.md5", args));
        const Status chosen = shelf.choose("AP", "AP_bench.tar.md5");
        ASSERT_TRUE(chosen) << chosen.error().detail();
        good = bench.plug("GOOD0001", "EMU-1000");
        bad = bench.plug("BAD00001", "EMU-1000");
        // From here on BAD00001's runs fail; the tests count on it breaking off during the second
        // image.
        bench.fail("BAD00001");
        // Puts both plugged devices on the board as rows before any test flashes them.
        board.poll();
    }

    static std::string madeFolder(const std::string& path)
    {
        std::filesystem::create_directory(path);
        return path;
    }

    // Members are built in declaration order: folder needs dir, history needs historyHeld, and
    // jobs needs board, shelf, history and bench, so these must stay declared before it.
    // Destruction runs in reverse, so jobs goes before what it uses.
    TempDir dir;
    std::string folder = madeFolder(dir.file("firmware"));
    EmulatedBench bench{std::chrono::microseconds(0), std::chrono::microseconds(0)};
    EventHub events;
    BoardEvents relay{events};
    DeviceBoard board{bench, relay};
    PackageShelf shelf{folder, nullptr};
    std::unique_ptr<HistoryStore> historyHeld = openHistory(dir.file("history.sqlite"));
    HistoryStore& history = *historyHeld;
    FlashJobs jobs{board, shelf, history, bench};
    std::string good, bad;
};

TEST_F(StationBench, AFailedFlashKeepsItsStepReasonAndWholeLogAndADoneOneItsBytes)
{
    ASSERT_TRUE(jobs.flash(good).ok());
    ASSERT_TRUE(jobs.flash(bad).ok());
    // Both flashes run in the background, so waitAll must come before any row or record is read.
    jobs.waitAll();

    auto rows = byPath(board);
    EXPECT_EQ(rowStateName(rows[good].state), std::string("done"));
    // The good device sent all three images, 3 * 300000 bytes. The bad one sent only the first,
    // while its total still counts all three.
    EXPECT_EQ(rows[good].bytesSent, 3 * 300000);
    EXPECT_EQ(rows[good].bytesTotal, rows[good].bytesSent);
    EXPECT_GT(rows[good].endedMs, 0);
    EXPECT_EQ(rows[good].port, "1-1.1");
    EXPECT_EQ(rowStateName(rows[bad].state), std::string("failed"));
    EXPECT_EQ(rows[bad].bytesSent, 300000);
    EXPECT_EQ(rows[bad].bytesTotal, 3 * 300000);
    EXPECT_EQ(rows[bad].failure.rfind("uploadBinaries: ", 0), 0u) << rows[bad].failure;
    EXPECT_NE(rows[bad].failure.find("transmitData Write Fail"), std::string::npos) << rows[bad].failure;
    EXPECT_EQ(board.counts().done, 1);
    EXPECT_EQ(board.counts().failed, 1);
    EXPECT_EQ(board.counts().retries, 0);

    // The whole run, not its last line: every image begun, the failure;
    // each line stamped with the time the station heard it.
    std::vector<std::string> lines;
    ASSERT_TRUE(board.log(bad, lines));
    // Each log line starts with a UTC stamp to the millisecond; the captured part is the text the
    // run produced.
    const std::regex stamped(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (.*))");
    std::vector<std::string> texts;
    for (const std::string& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, stamped)) << line;
        texts.push_back(match[1]);
    }
    // The stamp is the first 24 characters in a fixed-width form, so comparing them as text
    // compares times.
    EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end(),
                               [](const std::string& a, const std::string& b) { return a.substr(0, 24) < b.substr(0, 24); }))
        << "stamps in order";
    const auto has = [&texts](const std::string& text) {
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    };
    EXPECT_TRUE(has("Setup Connection") && has("boot.img") && has("system.img") && has("Fail uploadBinaries"))
        << ::testing::PrintToString(lines);
    // The run stopped in system.img, so vendor.img was never begun.
    EXPECT_FALSE(has("vendor.img"));

    std::map<std::string, HistoryStore::Flash> flashes;
    for (const HistoryStore::Flash& flash : history.list("")) flashes[flash.serial] = flash;
    EXPECT_EQ(flashes["GOOD0001"].result, "done");
    EXPECT_EQ(flashes["GOOD0001"].failure, "");
    EXPECT_EQ(flashes["BAD00001"].result, "failed");
    EXPECT_EQ(flashes["BAD00001"].failure, rows[bad].failure);
    // The stored log is the board's lines, each followed by a newline.
    const tavi::Expected<std::optional<std::string>> kept = history.log(flashes["BAD00001"].id);
    ASSERT_TRUE(kept.ok() && kept->has_value());
    std::string expected;
    for (const std::string& line : lines) expected += line + "\n";
    EXPECT_EQ(**kept, expected);
    // An id with no flash is not an error: the call succeeds and holds no log.
    const tavi::Expected<std::optional<std::string>> none = history.log(flashes["BAD00001"].id + 100);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
}

TEST_F(StationBench, AutoFlashTakesANewDeviceOnlyWhenOnAndNotAgainWithinAMinute)
{
    // With auto flash off arrived takes nothing; once it is on, arrived starts a flash of the new
    // device.
    EXPECT_FALSE(jobs.arrived(good, "GOOD0001"));  // off by default
    jobs.setAutoFlash(true);
    EXPECT_TRUE(jobs.arrived(good, "GOOD0001"));
    jobs.waitAll();
    EXPECT_EQ(rowStateName(byPath(board)[good].state), std::string("done"));

    // Plugged in again at once: it waits for a click, which still works.
    bench.unplug("GOOD0001");
    board.poll();
    const std::string again = bench.plug("GOOD0001", "EMU-1000");
    board.poll();
    auto rows = byPath(board);
    // The device came back on a new path. Its old row is gone, and the new row has the same key
    // (its serial) and the same port.
    EXPECT_EQ(rows.count(good), 0u) << "the row of before gives way to the same device";
    EXPECT_EQ(rows[again].key, "GOOD0001");
    EXPECT_EQ(rows[again].port, "1-1.1");
    // The same serial, flashed moments ago, is not taken again by arrived, but an explicit flash
    // still starts.
    EXPECT_FALSE(jobs.arrived(again, "GOOD0001"));
    const tavi::Status flashedAgain = jobs.flash(again);
    EXPECT_TRUE(flashedAgain.ok()) << flashedAgain.error().detail();
    jobs.waitAll();

    // Another device is taken; with the switch off, none is.
    const std::string third = bench.plug("NEW00001", "EMU-1000");
    board.poll();
    EXPECT_TRUE(jobs.arrived(third, "NEW00001"));
    jobs.waitAll();
    jobs.setAutoFlash(false);
    const std::string fourth = bench.plug("NEW00002", "EMU-1000");
    board.poll();
    EXPECT_FALSE(jobs.arrived(fourth, "NEW00002"));
    // Two devices done; the second flash of GOOD0001 is a retry.
    EXPECT_EQ(board.counts().done, 2);
    // Two devices are done, GOOD0001 and NEW00001. The second flash of GOOD0001 counts as one
    // retry, and NEW00002 was never flashed.
    EXPECT_EQ(board.counts().retries, 1);
}

TEST_F(StationBench, CountsAreOfDevicesByTheirLatestFlashWithRetriesApart)
{
    struct Step {
        const char* what;
        bool badFails;  // the bad device is told to fail before the round
        bool flashGood;
        int done, failed, retries;
    };
    // A failed device retried successfully is done (1 retry); one that
    // fails again stays failed once; a done one flashed again stays done.
    const Step steps[] = {
        {"first round", true, true, 1, 1, 0},
        {"bad retried, fails again", true, false, 1, 1, 1},
        {"bad mended and retried", false, false, 2, 0, 2},
        {"both again", false, true, 2, 0, 4},
        {"bad breaks after being done", true, false, 1, 1, 5},
    };
    // Counts follow each device's latest flash. In the fourth round both devices are flashed
    // again, each a retry, so retries rise from 2 to 4. In the last round the bad device fails
    // after being done, moving it from done to failed and retries to 5.
    for (const Step& step : steps) {
        if (step.badFails) {
            bench.fail("BAD00001");
        } else {
            bench.mend("BAD00001");
        }
        ASSERT_TRUE(jobs.flash(bad).ok());
        if (step.flashGood) {
            ASSERT_TRUE(jobs.flash(good).ok());
        }
        jobs.waitAll();
        const DeviceBoard::Counts counts = board.counts();
        EXPECT_EQ(counts.done, step.done) << step.what;
        EXPECT_EQ(counts.failed, step.failed) << step.what;
        EXPECT_EQ(counts.retries, step.retries) << step.what;
        // Wire::counts must carry the same three numbers as JSON.
        EXPECT_EQ(Wire::counts(counts), (nlohmann::json{{"done", step.done}, {"failed", step.failed},
                                                         {"retries", step.retries}}))
            << step.what;
    }
}

TEST(FlashJobsTest, AFlashWhoseStartCannotBeRecordedIsNotStartedAndItsRowSaysWhy)
{
    TempDir dir;
    const std::string folder = dir.file("firmware");
    std::filesystem::create_directory(folder);
    ASSERT_TRUE(makePackage(folder + "/CSC_good.tar.md5", {"--no-manifest", dir.write("cache.img", "cccc")}));
    const std::string database = dir.file("history.sqlite");

    FakeSource source;
    source.devices = {{"/dev/bus/usb/001/002", true, "M1", "S1", "", ""}};
    EventHub events;
    BoardEvents relay(events);
    DeviceBoard board(source, relay);
    board.poll();
    PackageShelf shelf(folder, nullptr);
    const Status chosen = shelf.choose("CSC", "CSC_good.tar.md5");
    ASSERT_TRUE(chosen) << chosen.error().detail();
    const auto historyHeld = openHistory(database, std::chrono::milliseconds(200));
    HistoryStore& history = *historyHeld;
    FlashJobs jobs(board, shelf, history, source);

    // Another process holds the database.
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &holder), SQLITE_OK);
    // An exclusive transaction on a second connection keeps the history from being written, so the
    // flash's start cannot be recorded.
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    // A flash that cannot be recorded does not start. It returns record_unusable, and the row
    // turns failed with that same text as its failure.
    const tavi::Status refused = jobs.flash("/dev/bus/usb/001/002");
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), "record_unusable");
    const std::string reason = refused.error().detail();
    // The lock is released before the checks, so the later flash can write.
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    EXPECT_NE(reason.find("not started: the history cannot record it"), std::string::npos) << reason;
    EXPECT_NE(reason.find("locked"), std::string::npos) << reason;
    auto rows = byPath(board);
    EXPECT_EQ(rowStateName(rows["/dev/bus/usb/001/002"].state), std::string("failed"));
    EXPECT_EQ(rows["/dev/bus/usb/001/002"].failure, reason);
    EXPECT_TRUE(history.list("").empty());

    // Once it can be written, the flash starts and is recorded (the fake
    // source has no engine: it fails, and says so).
    const tavi::Status started = jobs.flash("/dev/bus/usb/001/002");
    EXPECT_TRUE(started.ok()) << started.error().detail();
    jobs.waitAll();
    const auto flashes = history.list("");
    ASSERT_EQ(flashes.size(), 1u);
    EXPECT_EQ(flashes[0].result, "failed");
    EXPECT_TRUE(flashes[0].recorded);
    EXPECT_EQ(byPath(board)["/dev/bus/usb/001/002"].record, "");
}

// A device that is flashing and shows up on a second path (it came back
// on another address, or a second cable) is not flashed twice at once.
TEST(FlashJobsTest, AutoFlashLeavesADeviceThatIsFlashingAlone)
{
    TempDir dir;
    const std::string folder = dir.file("firmware");
    std::filesystem::create_directory(folder);
    std::vector<std::string> args = {"--no-manifest"};
    for (const char* name : {"boot.img", "system.img", "vendor.img"})
        args.push_back(dir.write(name, std::string(300000, name[0])));
    ASSERT_TRUE(makePackage(folder + "/AP_bench.tar.md5", args));
    EmulatedBench bench{std::chrono::microseconds(50000), std::chrono::microseconds(0)};
    EventHub events;
    BoardEvents relay{events};
    DeviceBoard board{bench, relay};
    PackageShelf shelf{folder, nullptr};
    const Status chosen = shelf.choose("AP", "AP_bench.tar.md5");
    ASSERT_TRUE(chosen) << chosen.error().detail();
    const auto historyHeld = openHistory(dir.file("history.sqlite"));
    HistoryStore& history = *historyHeld;
    FlashJobs jobs{board, shelf, history, bench};
    jobs.setAutoFlash(true);

    const std::string first = bench.plug("TWICE001", "EMU-1000");
    board.poll();
    // TWICE001 starts flashing from its first path; seen again on a second path, arrived must not
    // start another flash of it.
    ASSERT_TRUE(jobs.arrived(first, "TWICE001"));
    const std::string second = bench.plug("TWICE001", "EMU-1000");
    board.poll();
    EXPECT_FALSE(jobs.arrived(second, "TWICE001"));
    const std::string other = bench.plug("OTHER001", "EMU-1000");
    board.poll();
    EXPECT_TRUE(jobs.arrived(other, "OTHER001"));  // another device is still taken
    jobs.waitAll();
    std::map<std::string, int> flashes;
    for (const HistoryStore::Flash& flash : history.list("")) ++flashes[flash.serial];
    // Each serial was flashed exactly once.
    EXPECT_EQ(flashes["TWICE001"], 1);
    EXPECT_EQ(flashes["OTHER001"], 1);
}

// A page that does not read is dropped once its queue holds
// MAX_QUEUED_BYTES, however few messages that is; one that reads is not.
TEST(EventHubTest, AStreamThatDoesNotReadIsDroppedOnceItsQueueIsFull)
{
    EventHub hub;
    auto stalled = hub.subscribe();
    auto reading = hub.subscribe();
    // Each event carries 10000 characters of JSON string data.
    const std::string data = "\"" + std::string(10000, 'x') + "\"";
    size_t published = 0;
    // The reading stream takes every message as it comes, so only the stalled stream's queue
    // grows. The cap of 1000 ends the loop if the drop never happens.
    while (!stalled->dropped() && published < 1000) {
        hub.publish("progress", data);
        ++published;
        std::string message;
        ASSERT_TRUE(reading->next(message, std::chrono::milliseconds(0)));
    }
    EXPECT_TRUE(stalled->dropped());
    // The drop comes once the queued bytes reach MAX_QUEUED_BYTES, allowing at most two messages
    // beyond it.
    EXPECT_LE(published * data.size(), EventHub::MAX_QUEUED_BYTES + 2 * data.size());
    std::string message;
    // A dropped stream yields no more messages, so its page has to subscribe again.
    EXPECT_FALSE(stalled->next(message, std::chrono::milliseconds(0)));  // ends: the page reconnects
    EXPECT_FALSE(reading->dropped());
}

} // namespace
