/*
 * Exercises HistoryStore, the SQLite record of flashes, through openHistory on scratch folders. It
 * checks listing and filtering, CSV export, what a store marks interrupted or unrecorded when
 * opened again, and how an end the database will not take goes to the end journal beside it and is
 * written later by retry() or by the next open. SmallDisk (a tmpfs that can be filled or made
 * read-only) and Holder (a second connection holding BEGIN EXCLUSIVE) bring about the failures.
 * Several tests first write an older schema or a journal by hand, then open the store over it; the
 * tmpfs tests skip when the mount is refused.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <future>
#include <thread>
#include <map>
#include <memory>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "station/record/EndJournal.h"
#include "station/record/HistoryStore.h"
#include "support/OpenHistory.h"
#include "station/record/RecordCodec.h"
#include "support/TempDir.h"

using namespace tavi;

namespace {

// Each package is three strings; the tests read the second as the name and the third as the
// sha256, and the CSV shows them as first=name sha256:third.
const std::vector<HistoryStore::Package> PACKAGES = {{"AP", "AP_x.tar.md5", "aa11"}, {"CSC", "CSC_y.tar", "bb22"}};

TEST(HistoryStoreTest, FlashesAreKeptNewestFirstAndFilteredBySerial)
{
    TempDir dir;
    // The folders in this path do not exist yet; the store makes them.
    const auto storeHeld = openHistory(dir.file("sub/folder/history.sqlite"));
    HistoryStore& store = *storeHeld;
    // begin returns the new flash's id as an Expected; value() takes it here to have succeeded.
    const int64_t first = store.begin("R58N1", "EMU-1000", "/dev/bus/usb/001/002", PACKAGES).value();
    const int64_t second = store.begin("R58N2", "EMU-1000", "/dev/bus/usb/001/003", PACKAGES).value();
    // finish takes the id, whether the flash worked, the failure text and the duration in ms; true
    // lists as done, false as failed.
    store.finish(first, true, "", 1234);
    store.finish(second, false, "Fail uploadBinaries", 99);

    const auto all = store.list("");
    ASSERT_EQ(all.size(), 2u);
    // The flash begun last comes first.
    EXPECT_EQ(all[0].serial, "R58N2");
    EXPECT_EQ(all[0].result, "failed");
    EXPECT_EQ(all[0].failure, "Fail uploadBinaries");
    EXPECT_EQ(all[1].result, "done");
    EXPECT_EQ(all[1].durationMs, 1234);
    ASSERT_EQ(all[1].packages.size(), 2u);
    EXPECT_EQ(all[1].packages[1].name, "CSC_y.tar");
    EXPECT_EQ(all[1].packages[1].sha256, "bb22");

    // The serial filter matches any part of it: N1 finds only R58N1, R58N finds both.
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
        const auto storeHeld = openHistory(path);
        HistoryStore& store = *storeHeld;
        store.begin("S1", "M", "/dev/bus/usb/001/002", PACKAGES).value();  // never finished
        const int64_t done = store.begin("S2", "M", "/dev/bus/usb/001/003", PACKAGES).value();
        store.finish(done, true, "", 5);
    }
    // Reopening marks the flash left running as interrupted and counts it; the finished one keeps
    // its result.
    const auto reopenedHeld = openHistory(path);
    HistoryStore& reopened = *reopenedHeld;
    EXPECT_EQ(reopened.interruptedAtOpen(), 1);
    const auto flashes = reopened.list("");
    ASSERT_EQ(flashes.size(), 2u);
    EXPECT_EQ(flashes[1].serial, "S1");
    EXPECT_EQ(flashes[1].result, "interrupted");
    EXPECT_EQ(flashes[0].result, "done");

    // Opens the file directly to read the journal mode the store set.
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
    const auto storeHeld = openHistory(dir.file("history.sqlite"));
    HistoryStore& store = *storeHeld;
    // A serial that begins with = and a model with a comma, so quoting and defusing show in one
    // row.
    const int64_t id = store.begin("=HYPERLINK(\"x\")", "M,1", "/dev/bus/usb/001/002", PACKAGES).value();
    store.finish(id, false, "line one\nline \"two\"", 7);
    const std::string csv = store.csv("");
    // The serial gains a leading apostrophe and its quotes are doubled; fields with a comma, quote
    // or line break are quoted; packages are joined by '; '; a failed finish given no error gets
    // the code unexpected; release and work order stay empty. started is read back because it is
    // the time of the run.
    EXPECT_EQ(csv, "id,started,serial,model,path,packages,result,failure,duration_ms,code,release,work_order\r\n"
                   "1," + store.list("")[0].started +
                   ",\"'=HYPERLINK(\"\"x\"\")\",\"M,1\",/dev/bus/usb/001/002,"
                   "\"AP=AP_x.tar.md5 sha256:aa11; CSC=CSC_y.tar sha256:bb22\",failed,"
                   "\"line one\nline \"\"two\"\"\",7,unexpected,,\r\n");
}

TEST(HistoryStoreTest, UnusableFileIsNamedWithTheReason)
{
    TempDir dir;
    // 4096 bytes of x: a file, but no SQLite database.
    const std::string notADatabase = dir.write("junk.sqlite", std::string(4096, 'x'));
    const auto store = HistoryStore::open(notADatabase);
    ASSERT_FALSE(store.ok()) << "opened a file that is no database";
    EXPECT_EQ(store.error().code(), "record_unusable");
    // The detail names the file's path.
    EXPECT_NE(store.error().detail().find(notADatabase), std::string::npos) << store.error().detail();
}

TEST(HistoryStoreTest, CsvCellsCannotBecomeFormulasOrCarryRawBytes)
{
    TempDir dir;
    const auto storeHeld = openHistory(dir.file("history.sqlite"));
    HistoryStore& store = *storeHeld;
    // A ; before =2+5, two raw bytes (a control byte and 0xff), a tab, and an @ after a comma.
    const int64_t id = store.begin("R58;=2+5", "M\x01\xff", "/dev/bus/usb/001/002", PACKAGES).value();
    store.finish(id, false, "bad\tline, @SUM(1)", 7);
    const std::string csv = store.csv("");
    // The = after the ; gets an apostrophe, and the cell is quoted.
    EXPECT_NE(csv.find("\"R58;'=2+5\""), std::string::npos) << csv;
    EXPECT_NE(csv.find("M\xEF\xBF\xBD\xEF\xBF\xBD"), std::string::npos) << csv;  // U+FFFD for each
    // The tab becomes U+FFFD too, and the @SUM after ', ' is defused.
    EXPECT_NE(csv.find("\"bad\xEF\xBF\xBDline, '@SUM(1)\""), std::string::npos) << csv;
    // Split on ',' or ';' (by the spreadsheet, or its user), no piece of a
    // cell is a formula.
    for (const char* value : {"x;=2+5;y", "a,+1,b", "p; -3", "q;\"=1\"", "=1;=2"}) {
        // field() is called alone, without a store, for each value.
        const std::string cell = RecordCodec::field(value);
        for (size_t i = 0; i < cell.size(); ++i) {
            // Only the start of a piece counts: the first character, or one right after ; or ,.
            if (i != 0 && cell[i - 1] != ';' && cell[i - 1] != ',') continue;
            // Spaces and quotes in front are passed over; the character after them must not be =,
            // +, - or @.
            size_t j = i;
            while (j < cell.size() && (cell[j] == ' ' || cell[j] == '"')) ++j;
            EXPECT_TRUE(j == cell.size() || std::string("=+-@").find(cell[j]) == std::string::npos)
                << value << " gives " << cell;
        }
    }
}

TEST(HistoryStoreTest, AnExportHeldUpByItsReaderHoldsUpNoFlash)
{
    TempDir dir;
    const auto storeHeld = openHistory(dir.file("history.sqlite"));
    HistoryStore& store = *storeHeld;
    // 1200 finished flashes, so the export has many lines to hand out.
    for (int i = 0; i < 1200; ++i)
        store.finish(store.begin("S" + std::to_string(i), "M", "/x", PACKAGES).value(), true, "", 1);
    std::promise<void> exporting;
    std::promise<void> goOn;
    std::shared_future<void> release = goOn.get_future().share();
    size_t lines = 0;
    std::thread reader([&] {
        bool first = true;
        // csv with a callback hands the export out in pieces; returning true asks for more.
        store.csv("", [&](const std::string& piece) {
            lines += static_cast<size_t>(std::count(piece.begin(), piece.end(), '\n'));
            // Once the header and at least one row have come, the reader stops inside the callback
            // until goOn is set.
            if (first && lines > 1) {
                // A slow client: it takes nothing more for now.
                first = false;
                exporting.set_value();
                release.wait();
            }
            return true;
        });
    });
    // Waits until the reader sits inside the callback, the export under way.
    exporting.get_future().wait();
    // A new start on another thread while the export is stopped; it must come back within 20
    // seconds.
    auto started = std::async(std::launch::async, [&] { return store.begin("NEW", "M", "/y", PACKAGES).value(); });
    const bool done = started.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Released whether or not the start came back, so the reader can end and be joined.
    goOn.set_value();
    reader.join();
    EXPECT_TRUE(done) << "a flash waited for the export";
    EXPECT_GT(started.get(), 0);
    EXPECT_GE(lines, 1201u);  // the header and every flash there was when it began
}

// A scratch folder with a small tmpfs of its own (the tests run as root);
// mounted() is false with the reason when it cannot be made.
class SmallDisk {
public:
    // 512k unless told otherwise; the size string goes into the tmpfs options.
    explicit SmallDisk(const TempDir& dir, const char* size = "size=512k")
        : mPath(dir.file("disk"))
    {
        std::filesystem::create_directories(mPath);
        // A disk of this user's own (a tmpfs root is 1777 otherwise: shared,
        // and refused as the station's folder).
        const std::string options = std::string(size) + ",mode=0700";
        // Needs the right to mount; when refused, mWhy keeps the reason and mounted() is false.
        if (::mount("tavi4-test", mPath.c_str(), "tmpfs", 0, options.c_str()) != 0)
            mWhy = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    }
    ~SmallDisk()
    {
        // Unmounted only when mounted; MNT_DETACH lets it go even while a file in it is still
        // open.
        if (mWhy.empty()) ::umount2(mPath.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mWhy.empty(); }
    const std::string& why() const { return mWhy; }
    std::string file(const std::string& name) const { return mPath + "/" + name; }
    // Remounts the same tmpfs read-only in place; true when that worked.
    bool readOnly() { return ::mount(nullptr, mPath.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; }
    // Fills the disk to the last byte.
    void fill()
    {
        const int fd = ::open(file("filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const std::string block(4096, 'x');
        // Whole 4096-byte blocks until a write takes nothing, then single bytes to use what room
        // is left.
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        while (::write(fd, block.data(), 1) > 0) {
        }
        ::close(fd);
    }
    // Removing the filler gives the room back.
    void unfill() { ::unlink(file("filler").c_str()); }

private:
    std::string mPath;
    std::string mWhy;
};

// Another connection holding the database with BEGIN EXCLUSIVE.
class Holder {
public:
    explicit Holder(const std::string& path)
    {
        sqlite3_open(path.c_str(), &mDb);
        // mHeld is true only when BEGIN EXCLUSIVE succeeded; while it holds, the tests see the
        // store's writes refused as locked.
        mHeld = sqlite3_exec(mDb, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~Holder()
    {
        release();
        sqlite3_close(mDb);
    }
    bool held() const { return mHeld; }
    void release()
    {
        // COMMIT only for a lock really taken; release() may be called again, as the destructor
        // does.
        if (mHeld) sqlite3_exec(mDb, "COMMIT", nullptr, nullptr, nullptr);
        mHeld = false;
    }

private:
    sqlite3* mDb = nullptr;
    bool mHeld = false;
};

// The wait handed to open in the tests that hold the database or fill the disk.
constexpr std::chrono::milliseconds SHORT_WAIT{200};

// Opens the store and drops it at once: an empty string when it opened, otherwise its detail,
// after checking the code is record_unusable.
std::string refusal(const std::string& path)
{
    const auto store = HistoryStore::open(path, SHORT_WAIT);
    if (store.ok()) return "";
    EXPECT_EQ(store.error().code(), "record_unusable");
    return store.error().detail();
}

TEST(HistoryStoreTest, RefusesToOpenADatabaseItCannotWrite)
{
    TempDir dir;
    SmallDisk disk(dir);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    const std::string path = disk.file("history.sqlite");
    // Creates the database, then lets that store go.
    openHistory(path);

    {
        Holder holder(path);
        ASSERT_TRUE(holder.held());
        // Refused while another connection holds it, naming the path and saying locked.
        const std::string why = refusal(path);
        EXPECT_NE(why.find(path), std::string::npos) << why;
        EXPECT_NE(why.find("locked"), std::string::npos) << why;
    }
    disk.fill();
    {
        // A full disk: the reason carries the system's text for ENOSPC.
        const std::string why = refusal(path);
        EXPECT_NE(why.find(path), std::string::npos) << why;
        EXPECT_NE(why.find("No space left on device"), std::string::npos) << why;
    }
    disk.unfill();
    // With room again it opens.
    EXPECT_EQ(refusal(path), "");
    // The same tmpfs made read-only: opening is refused, the reason speaking of read.
    ASSERT_TRUE(disk.readOnly()) << std::strerror(errno);
    {
        const std::string why = refusal(path);
        EXPECT_NE(why.find(path), std::string::npos) << why;
        EXPECT_TRUE(why.find("read") != std::string::npos) << why;
    }
}

TEST(HistoryStoreTest, AFlashWhoseStartCannotBeWrittenIsRefused)
{
    TempDir dir;
    SmallDisk disk(dir);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    const std::string path = disk.file("history.sqlite");
    const auto storeHeld = openHistory(path, SHORT_WAIT);
    HistoryStore& store = *storeHeld;
    {
        Holder holder(path);
        ASSERT_TRUE(holder.held());
        // A start under a held database is refused, not kept for later as an end is.
        const tavi::Expected<int64_t> refused = store.begin("S1", "M", "/dev/bus/usb/001/002", PACKAGES);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().code(), "record_unusable");
    }
    disk.fill();
    // On a full disk the start must be refused, with full in the detail.
    const tavi::Expected<int64_t> full = store.begin("S2", "M", "/dev/bus/usb/001/002", PACKAGES);
    if (full.ok()) {
        ADD_FAILURE() << "a start was taken on a full disk";
    } else {
        EXPECT_NE(full.error().detail().find("full"), std::string::npos) << full.error().detail();
    }
    disk.unfill();
    ASSERT_TRUE(store.begin("S3", "M", "/dev/bus/usb/001/002", PACKAGES).ok());
    const auto flashes = store.list("");
    // Only S3: neither refused start left a row.
    ASSERT_EQ(flashes.size(), 1u);
    EXPECT_EQ(flashes[0].serial, "S3");
}

TEST(HistoryStoreTest, AnEndThatCannotBeWrittenIsKeptAndWrittenLate)
{
    TempDir dir;
    const std::string path = dir.file("history.sqlite");
    const auto storeHeld = openHistory(path, SHORT_WAIT);
    HistoryStore& store = *storeHeld;
    std::vector<int64_t> recorded;
    int problems = 0;
    // The first function gets the id of each end once it is written; the second is called on a
    // problem.
    store.setListener([&](int64_t id) { recorded.push_back(id); }, [&] { ++problems; });
    const int64_t id = store.begin("S1", "M", "/dev/bus/usb/001/002", PACKAGES).value();
    {
        Holder holder(path);
        ASSERT_TRUE(holder.held());
        // finish returns false when the end could not be written; it is kept as unrecorded, with a
        // reason per id.
        EXPECT_FALSE(store.finish(id, true, "", 1500));
        EXPECT_EQ(store.unrecorded(), 1u);
        EXPECT_NE(store.problem().find("not recorded yet"), std::string::npos) << store.problem();
        EXPECT_NE(store.unrecordedReason(id).find("locked"), std::string::npos) << store.unrecordedReason(id);
        EXPECT_GE(problems, 1);
        // The page shows what is known, marked as not recorded.
        const auto flashes = store.list("");
        ASSERT_EQ(flashes.size(), 1u);
        EXPECT_EQ(flashes[0].result, "done");
        EXPECT_FALSE(flashes[0].recorded);
        // The end also went to the journal file beside the database.
        EXPECT_TRUE(std::filesystem::exists(store.journalPath()));
        store.retry();  // still held
        EXPECT_TRUE(recorded.empty());
    }
    // With the lock gone, retry writes the end and tells the listener its id.
    store.retry();
    EXPECT_EQ(recorded, std::vector<int64_t>{id});
    EXPECT_EQ(store.unrecorded(), 0u);
    EXPECT_EQ(store.problem(), "");
    const auto flashes = store.list("");
    EXPECT_EQ(flashes[0].result, "done");
    EXPECT_TRUE(flashes[0].recorded);
    EXPECT_EQ(flashes[0].durationMs, 1500);
}

// An end kept neither in the database nor in the journal (a full disk),
// then the station ends: the next one shows that flash not recorded, and
// only the one really cut off as interrupted.
TEST(HistoryStoreTest, AnEndKeptNowhereIsShownNotRecordedNotInterrupted)
{
    TempDir dir;
    SmallDisk disk(dir);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    const std::string path = disk.file("history.sqlite");
    {
        const auto storeHeld = openHistory(path, SHORT_WAIT);
        HistoryStore& store = *storeHeld;
        // ENDED is finished later on a full disk; CUT is begun and never finished.
        const int64_t ended = store.begin("ENDED", "M", "/dev/bus/usb/001/002", PACKAGES).value();
        store.begin("CUT", "M", "/dev/bus/usb/001/003", PACKAGES).value();
        disk.fill();
        // Neither the database nor the journal can take the end, so the problem says it is kept
        // only in memory.
        EXPECT_FALSE(store.finish(ended, true, "", 9));
        EXPECT_NE(store.problem().find("kept only in memory"), std::string::npos) << store.problem();
    }  // ends with the disk still full, as a kill would leave it
    disk.unfill();
    {
        const auto reopenedHeld = openHistory(path, SHORT_WAIT);
        HistoryStore& reopened = *reopenedHeld;
        // The reopened store counts ENDED as unrecorded and CUT as interrupted, and lists them so.
        EXPECT_EQ(reopened.unrecordedAtOpen(), 1);
        EXPECT_EQ(reopened.interruptedAtOpen(), 1);
        std::map<std::string, HistoryStore::Flash> flashes;
        for (const HistoryStore::Flash& f : reopened.list("")) flashes[f.serial] = f;
        EXPECT_EQ(flashes["ENDED"].result, "unrecorded");
        EXPECT_EQ(flashes["ENDED"].failure.rfind("not recorded: ", 0), 0u) << flashes["ENDED"].failure;
        EXPECT_EQ(flashes["CUT"].result, "interrupted");
        // A flash of the next holder of the lease is not taken for lost.
        reopened.begin("NEXT", "M", "/dev/bus/usb/001/004", PACKAGES).value();
    }
    // At the third open NEXT, left running when the second store closed, is the one interrupted,
    // and ENDED is not counted unrecorded again.
    const auto againHeld = openHistory(path, SHORT_WAIT);
    HistoryStore& again = *againHeld;
    EXPECT_EQ(again.unrecordedAtOpen(), 0);
    EXPECT_EQ(again.interruptedAtOpen(), 1);
}

TEST(HistoryStoreTest, AnEndOnAFullDiskIsWrittenOnceThereIsRoom)
{
    TempDir dir;
    SmallDisk disk(dir);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    const auto storeHeld = openHistory(disk.file("history.sqlite"), SHORT_WAIT);
    HistoryStore& store = *storeHeld;
    const int64_t id = store.begin("S1", "M", "/dev/bus/usb/001/002", PACKAGES).value();
    // The start is written before the disk is filled; only the end meets the full disk.
    disk.fill();
    EXPECT_FALSE(store.finish(id, false, "Fail uploadBinaries", 9));
    EXPECT_NE(store.unrecordedReason(id).find("full"), std::string::npos) << store.unrecordedReason(id);
    // The journal beside it cannot be written either: the end is kept in
    // memory, and said so.
    EXPECT_NE(store.problem().find("kept only in memory"), std::string::npos) << store.problem();
    // retry on a still-full disk writes nothing; the end stays unrecorded.
    store.retry();
    EXPECT_EQ(store.unrecorded(), 1u);
    disk.unfill();
    // With room, retry writes the end with its result and failure.
    store.retry();
    EXPECT_EQ(store.unrecorded(), 0u);
    const auto flashes = store.list("");
    ASSERT_EQ(flashes.size(), 1u);
    EXPECT_EQ(flashes[0].result, "failed");
    EXPECT_EQ(flashes[0].failure, "Fail uploadBinaries");
    EXPECT_TRUE(flashes[0].recorded);
}

TEST(HistoryStoreTest, AnEndLeftInTheJournalIsWrittenByTheNextStationNotRelabelled)
{
    TempDir dir;
    const std::string path = dir.file("history.sqlite");
    int64_t id = 0;
    {
        std::unique_ptr<Holder> lock;  // outlives the store
        const auto storeHeld = openHistory(path, SHORT_WAIT);
        HistoryStore& store = *storeHeld;
        id = store.begin("S1", "M", "/dev/bus/usb/001/002", PACKAGES).value();
        // Taken after begin, so the start is written and only the end meets the lock.
        lock = std::make_unique<Holder>(path);
        ASSERT_TRUE(lock->held());
        EXPECT_FALSE(store.finish(id, false, "Fail uploadBinaries", 42));
        // The station ends while the database is still held: the end
        // stays in the journal only.
    }
    // The store has ended; its end lies in path plus .end-journal.
    ASSERT_TRUE(std::filesystem::exists(path + ".end-journal"));
    const auto reopenedHeld = openHistory(path, SHORT_WAIT);
    HistoryStore& reopened = *reopenedHeld;
    // The next open writes the journal's end instead of marking the flash interrupted, then
    // removes the journal.
    EXPECT_EQ(reopened.interruptedAtOpen(), 0);
    EXPECT_EQ(reopened.journalReplayedAtOpen(), 1);
    const auto flashes = reopened.list("");
    ASSERT_EQ(flashes.size(), 1u);
    EXPECT_EQ(flashes[0].result, "failed");
    EXPECT_EQ(flashes[0].failure, "Fail uploadBinaries");
    EXPECT_EQ(flashes[0].durationMs, 42);
    EXPECT_FALSE(std::filesystem::exists(path + ".end-journal"));
}

// Writes a running row straight into the table with the station_pid and lease given and returns
// its rowid; the serial is P followed by the pid.
int64_t insertRunning(const std::string& path, int64_t pid, int64_t lease)
{
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    const std::string sql = "INSERT INTO flashes (started, serial, model, path, packages, result, station_pid, lease) "
                            "VALUES ('2026-01-01T00:00:00Z', 'P" + std::to_string(pid) + "', 'M', '/x', '[]', 'running', " +
                            std::to_string(pid) + ", " + std::to_string(lease) + ")";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    const int64_t id = sqlite3_last_insert_rowid(db);
    sqlite3_close(db);
    return id;
}

// The station of the next test that ends while a flash runs: run only in the
// process that test starts, which names the history in the environment.
TEST(HistoryStoreTest, ZombieStationBeginsAFlashAndEnds)
{
    // Set only by the next test, in the process it starts; anywhere else this test skips.
    const char* path = ::getenv("TAVI_TEST_ZOMBIE_HISTORY");
    if (path == nullptr) GTEST_SKIP() << "run by InterruptedMeansTheStationHoldingTheLeaseEnded";
    try {
        // The store is never closed: _exit ends the process without destructors, leaving the flash
        // running, and its status tells the parent whether begin worked; any exception exits with
        // 1.
        const auto deadHeld = openHistory(path);
        HistoryStore& dead = *deadHeld;
        ::_exit(dead.begin("ZOMBIE", "M", "/dev/bus/usb/001/003", PACKAGES).ok() ? 0 : 1);
    } catch (...) {
        ::_exit(1);
    }
}

TEST(HistoryStoreTest, InterruptedMeansTheStationHoldingTheLeaseEnded)
{
    TempDir dir;
    const std::string path = dir.file("history.sqlite");
    const auto liveHeld = openHistory(path);
    HistoryStore& live = *liveHeld;  // a station still running on the same database
    // Still running when the other store opens, under the lease of a live store.
    const int64_t liveFlash = live.begin("LIVE", "M", "/dev/bus/usb/001/002", PACKAGES).value();

    // A station that ended and stays a zombie (its parent has not waited
    // for it): its PID still answers, its lease is gone. The live store
    // already runs threads of its own (its retry and count threads, inside
    // SQLite's locks at any moment), so the child starts afresh through
    // exec rather than running on in a copy of this process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // In the child: name the history in the environment and exec this test binary with only the
    // zombie test; _exit(1) if exec fails.
    if (child == 0) {
        ::setenv("TAVI_TEST_ZOMBIE_HISTORY", path.c_str(), 1);
        ::execl("/proc/self/exe", "HistoryStoreTest", "--gtest_filter=HistoryStoreTest.ZombieStationBeginsAFlashAndEnds",
                static_cast<char*>(nullptr));
        ::_exit(1);
    }
    siginfo_t info{};
    // WNOWAIT reads the child's exit without reaping it, so it stays a zombie and its PID still
    // answers.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);  // a zombie now
    // 0 means the zombie's begin succeeded.
    ASSERT_EQ(info.si_status, 0);
    // A flash recorded under a PID now used by a live process (ours), with
    // a lease nobody holds.
    insertRunning(path, ::getpid(), 77);

    // Two flashes are marked interrupted: the zombie's, whose PID remains, and the row under this
    // live PID with lease 77. The live store's flash has the same PID and stays running, so the
    // PID alone does not decide.
    const auto openedHeld = openHistory(path);

    HistoryStore& opened = *openedHeld;
    EXPECT_EQ(opened.interruptedAtOpen(), 2);
    for (const auto& f : opened.list("")) {
        if (f.id == liveFlash) {
            EXPECT_EQ(f.result, "running");
        } else {
            EXPECT_EQ(f.result, "interrupted") << f.serial;
            EXPECT_EQ(f.failure, "the station ended during the flash");
        }
    }
    ::waitpid(child, nullptr, 0);
    // The live store's finish still lands after the other store opened.
    live.finish(liveFlash, true, "", 1);
    EXPECT_EQ(opened.list("LIVE")[0].result, "done");
}

TEST(HistoryStoreTest, ADatabaseRemovedWhileRunningIsReportedAndRefusesStarts)
{
    TempDir dir;
    const std::string path = dir.file("history.sqlite");
    const auto storeHeld = openHistory(path, SHORT_WAIT);
    HistoryStore& store = *storeHeld;
    int problems = 0;
    // Counts problem calls; the ids are ignored.
    store.setListener([](int64_t) {}, [&] { ++problems; });
    const int64_t id = store.begin("S1", "M", "/dev/bus/usb/001/002", PACKAGES).value();
    // Removes the database and its WAL and shared-memory files under the running store.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    // retry is where the store finds the file gone; it reports it once.
    store.retry();
    EXPECT_EQ(problems, 1);
    EXPECT_NE(store.problem().find("removed"), std::string::npos) << store.problem();
    const tavi::Expected<int64_t> refused = store.begin("S2", "M", "/dev/bus/usb/001/003", PACKAGES);
    ASSERT_FALSE(refused.ok());
    // A refused start carries the same text as the store's problem.
    EXPECT_EQ(refused.error().detail(), store.problem());
    EXPECT_FALSE(store.finish(id, true, "", 5));  // kept in the journal beside it
    // The journal's first line is the end as JSON, with its serial.
    std::ifstream journal(store.journalPath());
    std::string line;
    ASSERT_TRUE(std::getline(journal, line));
    EXPECT_NE(line.find("\"serial\":\"S1\""), std::string::npos) << line;
}

TEST(HistoryStoreTest, AFileOfTheFormerSchemaIsMigratedAndEveryRecordGetsItsNameAndStation)
{
    TempDir dir;
    const std::string path = dir.file("history.sqlite");
    {
        // What a station before the line wrote.
        sqlite3* db = nullptr;
        // An older flashes table with no station, uid or code column, and two rows.
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE flashes (id INTEGER PRIMARY KEY, started TEXT NOT NULL, serial TEXT NOT NULL,"
                               " model TEXT NOT NULL, path TEXT NOT NULL, packages TEXT NOT NULL, result TEXT NOT NULL,"
                               " failure TEXT NOT NULL DEFAULT '', duration_ms INTEGER NOT NULL DEFAULT 0,"
                               " station_pid INTEGER NOT NULL DEFAULT 0, lease INTEGER NOT NULL DEFAULT -1);"
                               "INSERT INTO flashes (started, serial, model, path, packages, result, duration_ms)"
                               " VALUES ('2026-01-02T03:04:05Z', 'OLD1', 'M', '/dev/bus/usb/001/002', '[]', 'done', 7),"
                               " ('2026-01-02T03:05:05Z', 'OLD2', 'M', '/dev/bus/usb/001/003', '[]', 'failed', 8);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    {
        // The third argument names the station; migrated rows take that name.
        const auto storeHeld = openHistory(path, SHORT_WAIT, "bench-a");
        HistoryStore& store = *storeHeld;
        const auto flashes = store.list("");
        ASSERT_EQ(flashes.size(), 2u);
        EXPECT_EQ(flashes[0].station, "bench-a");
        // Each migrated row gets a uid of its own.
        EXPECT_FALSE(flashes[0].uid.empty());
        EXPECT_NE(flashes[0].uid, flashes[1].uid);
        EXPECT_EQ(store.waiting().value(), 2u);  // the line has not seen them
        const int64_t id = store.begin("NEW", "M", "/dev/bus/usb/001/004", PACKAGES).value();
        // The fifth argument to finish is a byte count, read back through unforwarded.
        store.finish(id, true, "", 9, 4096);
        EXPECT_EQ(store.unforwarded(10).value().back().bytes, 4096);
        // flashes[0] is OLD2, the newest; marking it forwarded still leaves OLD1 and NEW waiting.
        ASSERT_TRUE(store.markForwarded({flashes[0].uid}).ok());
        EXPECT_EQ(store.waiting().value(), 2u);
    }
    // Opened under another station name: rows already named keep bench-a.
    const auto reopenedHeld = openHistory(path, SHORT_WAIT, "bench-b");
    HistoryStore& reopened = *reopenedHeld;  // opened again: nothing migrated twice
    EXPECT_EQ(reopened.list("OLD1")[0].station, "bench-a");
    EXPECT_EQ(reopened.list("NEW")[0].station, "bench-a");
    std::vector<std::string> order;
    // Oldest first, without the one marked forwarded.
    for (const auto& f : reopened.unforwarded(10).value()) order.push_back(f.serial);
    EXPECT_EQ(order, (std::vector<std::string>{"OLD1", "NEW"}));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* version = nullptr;
    // The version row must equal HistoryStore::SCHEMA_VERSION after the migration.
    sqlite3_prepare_v2(db, "SELECT version FROM schema_version", -1, &version, nullptr);
    ASSERT_EQ(sqlite3_step(version), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(version, 0), HistoryStore::SCHEMA_VERSION);
    sqlite3_finalize(version);
    sqlite3_close(db);
}

// A journal written before causes were kept opens with its rows (their code
// empty); a failure's cause is kept from the run's error value, survives
// the end journal, and is counted by code.
TEST(HistoryStoreTest, AJournalWithoutCausesOpensAndEndsKeepTheirCause)
{
    TempDir dir;
    const std::string path = dir.file("history.sqlite");
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        // The same older table, with one failed row and no code.
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE flashes (id INTEGER PRIMARY KEY, started TEXT NOT NULL, serial TEXT NOT NULL,"
                               " model TEXT NOT NULL, path TEXT NOT NULL, packages TEXT NOT NULL, result TEXT NOT NULL,"
                               " failure TEXT NOT NULL DEFAULT '', duration_ms INTEGER NOT NULL DEFAULT 0,"
                               " station_pid INTEGER NOT NULL DEFAULT 0, lease INTEGER NOT NULL DEFAULT -1);"
                               "INSERT INTO flashes (started, serial, model, path, packages, result, failure)"
                               " VALUES ('2026-01-02T03:05:05Z', 'OLD', 'M', '/dev/bus/usb/001/003', '[]', 'failed',"
                               " 'Fail uploadBinaries');",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    // An error with a cause, a detail and the device's answer, handed to finish.
    const tavi::Error refused(tavi::Cause::DeviceRefused, "request 102/3 refused", "FAIL! (Size)");
    int64_t cutOff = 0;
    {
        const auto storeHeld = openHistory(path, SHORT_WAIT, "bench-a");
        HistoryStore& store = *storeHeld;
        ASSERT_EQ(store.list("OLD").size(), 1u);
        // The migrated row has an empty code.
        EXPECT_EQ(store.list("OLD")[0].code, "");
        const int64_t id = store.begin("NEW", "M", "/dev/bus/usb/001/004", PACKAGES).value();
        // The sixth argument is the error: its cause becomes the code, with its detail and answer
        // kept.
        store.finish(id, false, "upload: Fail request receive -6", 9, 0, refused);
        const int64_t done = store.begin("DONE", "M", "/dev/bus/usb/001/005", PACKAGES).value();
        // An empty Error on success gives the code ok.
        store.finish(done, true, "", 9, 0, tavi::Error());
        // CUT is left running when the store ends.
        cutOff = store.begin("CUT", "M", "/dev/bus/usb/001/006", PACKAGES).value();
    }
    // The end of CUT reached the end journal only (as when the database
    // would not take it).
    HistoryStore::Flash end;
    {
        // Opened once more only to read CUT's row, the base of the end written by hand.
        const auto betweenHeld = openHistory(path, SHORT_WAIT, "bench-a");
        HistoryStore& between = *betweenHeld;
        end = between.list("CUT")[0];
    }
    ASSERT_EQ(end.id, cutOff);
    end.result = "failed";
    end.failure = "download: stopped answering";
    end.code = "device_timeout";
    end.detail = "request 102/2 answer: Connection timed out";
    // The end carries a code and a detail, so both must come back from the journal.
    const tavi::Status appended = EndJournal(path + ".end-journal").append(end);
    ASSERT_TRUE(appended.ok()) << appended.error().detail();

    const auto storeHeld = openHistory(path, SHORT_WAIT, "bench-a");

    HistoryStore& store = *storeHeld;
    // The open writes the journal's end into CUT's row.
    EXPECT_EQ(store.journalReplayedAtOpen(), 1);
    const HistoryStore::Flash kept = store.list("NEW")[0];
    EXPECT_EQ(kept.code, "device_refused");
    EXPECT_EQ(kept.detail, "request 102/3 refused");
    EXPECT_EQ(kept.answer, "FAIL! (Size)");
    EXPECT_EQ(store.list("DONE")[0].code, "ok");
    EXPECT_EQ(store.list("CUT")[0].code, "device_timeout");
    EXPECT_EQ(store.list("CUT")[0].detail, end.detail);
    const nlohmann::json page = RecordCodec::page(kept);
    EXPECT_EQ(page["code"], "device_refused");
    // The page's advice is the cause's advice; a row with no code gets none.
    EXPECT_EQ(page["advice"], std::string(tavi::causeAdvice(tavi::Cause::DeviceRefused)));
    EXPECT_EQ(page["answer"], "FAIL! (Size)");
    EXPECT_EQ(RecordCodec::page(store.list("OLD")[0])["advice"], "");
    const std::string csv = store.csv("");
    // NEW's row ends with duration 9, its code and two empty trace columns.
    EXPECT_NE(csv.find(",9,device_refused,,\r\n"), std::string::npos) << csv;
    // The old row: its failure, duration 0, no code, empty release and work order.
    EXPECT_NE(csv.find("Fail uploadBinaries,0,,,\r\n"), std::string::npos) << csv;

    // The store makes its first full count on a thread of its own; until
    // it is made a scrape shows no flashes.
    for (int i = 0; i < 500 && !store.countsReady(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above waits up to 500 times 10 ms.
    ASSERT_TRUE(store.countsReady());
    std::map<std::string, int64_t> failedByCode;
    // The old row counts under an empty code, beside the two with causes.
    for (const HistoryStore::Tally& t : store.tally(FlashTally::bounds()).value())
        if (t.result == "failed") failedByCode[t.code] += t.count;
    EXPECT_EQ(failedByCode, (std::map<std::string, int64_t>{{"", 1}, {"device_refused", 1}, {"device_timeout", 1}}));
}

TEST(HistoryStoreTest, TheFilterTakesStationResultAndTimeRange)
{
    TempDir dir;
    const auto storeHeld = openHistory(dir.file("history.sqlite"), SHORT_WAIT, "bench-a");
    HistoryStore& store = *storeHeld;
    for (const char* serial : {"R58N1", "R58N12", "X9"}) {
        const int64_t id = store.begin(serial, "M", "/dev/bus/usb/001/002", PACKAGES).value();
        store.finish(id, std::string(serial) != "X9", "Fail", 1);
    }
    // Counts the rows a Filter finds; list(Filter) returns an Expected.
    auto count = [&](RecordStore::Filter f) { return store.list(f).value().size(); };
    RecordStore::Filter f;
    f.serial = "R58N1";
    // R58N1 is part of R58N12 too.
    EXPECT_EQ(count(f), 2u);
    f.exactSerial = true;
    // exactSerial matches the whole serial only.
    EXPECT_EQ(count(f), 1u);
    auto where = [](std::string station, std::string result, std::string from, std::string to) {
        RecordStore::Filter f;
        f.station = station;
        f.result = result;
        f.from = from;
        f.to = to;
        return f;
    };
    // X9 alone was finished as failed.
    EXPECT_EQ(count(where("", "failed", "", "")), 1u);
    EXPECT_EQ(count(where("bench-a", "", "", "")), 3u);
    EXPECT_EQ(count(where("bench", "", "", "")), 0u);  // a station is named whole
    // The first start: the three may start in different seconds.
    std::string started = store.list("X9")[0].started;
    // The earliest start of the three.
    for (const RecordStore::Flash& flash : store.list(RecordStore::Filter()).value()) started = std::min(started, flash.started);
    // from keeps rows that started at it and to leaves them out: from the earliest gives all
    // three, to the earliest none.
    EXPECT_EQ(count(where("", "", started, "")), 3u);
    EXPECT_EQ(count(where("", "", "", started)), 0u);
    // A range long before any run.
    EXPECT_EQ(count(where("", "", "2000-01-01T00:00", "2000-01-02T00:00")), 0u);
    int64_t below = INT64_MAX;
    const std::string page = store.csvPage(where("", "failed", "", ""), below).value();
    // The page holds only failed flashes: X9, no R58N.
    EXPECT_NE(page.find("X9"), std::string::npos);
    EXPECT_EQ(page.find("R58N"), std::string::npos);
}

// The end journal is taken only for what it can be: the end of a flash
// this history started. A forged or foreign line, one of the wrong types, or
// one that is no JSON is skipped and counted, never written.
TEST(HistoryStoreTest, TheEndJournalTakesOnlyEndsOfItsOwnFlashes)
{
    TempDir dir;
    const std::string path = dir.file("history.sqlite");
    HistoryStore::Flash cut;
    {
        const auto storeHeld = openHistory(path);
        HistoryStore& store = *storeHeld;
        const int64_t id = store.begin("S1", "M", "/dev/bus/usb/001/002", PACKAGES).value();
        // The flash is left running; cut is its row as the database holds it.
        cut = store.list("").at(0);
        ASSERT_EQ(cut.id, id);
    }  // ended while flashing: running in the database
    // The real end: the same row, done, 77 ms.
    HistoryStore::Flash end = cut;
    end.result = "done";
    end.durationMs = 77;
    HistoryStore::Flash forged = cut;
    // An id this history never started.
    forged.id = 999;
    forged.serial = "FORGED";
    forged.result = "done";
    HistoryStore::Flash renamed = end;  // its id, another serial
    renamed.serial = "OTHER";
    HistoryStore::Flash running = cut;  // a result no end has
    // Six lines to skip, each for its own reason (id as text, serial as a list, no JSON, unknown
    // id, another serial, a result no end has), then the one real end last.
    const std::vector<std::string> lines = {
        R"({"id":"7"})",
        R"({"id":1,"serial":["x"],"result":"done"})",
        "not json at all",
        RecordCodec::dump(RecordCodec::journal(forged)),
        RecordCodec::dump(RecordCodec::journal(renamed)),
        RecordCodec::dump(RecordCodec::journal(running)),
        RecordCodec::dump(RecordCodec::journal(end)),
    };
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    // The journal's name is the database's file name plus .end-journal.
    dir.write("history.sqlite.end-journal", text);

    const auto reopenedHeld = openHistory(path);

    HistoryStore& reopened = *reopenedHeld;
    EXPECT_EQ(reopened.journalReplayedAtOpen(), 1);
    // Six skipped, one written; the forged id makes no new row.
    EXPECT_EQ(reopened.journalSkippedAtOpen(), 6);
    const auto flashes = reopened.list("");
    ASSERT_EQ(flashes.size(), 1u);
    EXPECT_EQ(flashes[0].serial, "S1");
    EXPECT_EQ(flashes[0].result, "done");
    EXPECT_EQ(flashes[0].durationMs, 77);
    // A note counts the skipped lines.
    const auto& notes = reopened.notes();
    EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [](const std::string& n) {
        return n.find("6 lines of the journal") != std::string::npos && n.find("skipped") != std::string::npos;
    }));
}

// A journal far beyond any real one is read up to its bound, and said so.
TEST(HistoryStoreTest, AHugeEndJournalIsReadUpToItsBound)
{
    TempDir dir;
    const std::string path = dir.file("history.sqlite");
    {
        // A line of about 220 bytes for id 5, a flash that does not exist.
        const std::string line = std::string(R"({"id":5,"serial":")") + std::string(200, 'x') + "\"}\n";
        std::ofstream out(path + ".end-journal", std::ios::binary);
        // Written until 4 MiB past MAX_BYTES, then one line twice MAX_LINE long.
        for (size_t written = 0; written < EndJournal::MAX_BYTES + 4 * 1024 * 1024; written += line.size()) out << line;
        out << std::string(EndJournal::MAX_LINE * 2, 'y') << "\n";
    }
    // read() stops at its bound and says so in bounded, with no problem.
    const EndJournal::Reading reading = EndJournal(path + ".end-journal").read();
    EXPECT_TRUE(reading.bounded);
    EXPECT_TRUE(reading.problem.empty()) << reading.problem;
    const auto storeHeld = openHistory(path);
    HistoryStore& store = *storeHeld;
    // Nothing is written: id 5 has no row, the lines read are skipped, and a note says the rest is
    // not read.
    EXPECT_EQ(store.journalReplayedAtOpen(), 0);
    EXPECT_GT(store.journalSkippedAtOpen(), 0);
    const auto& notes = store.notes();
    EXPECT_TRUE(std::any_of(notes.begin(), notes.end(),
                            [](const std::string& n) { return n.find("the rest is not read") != std::string::npos; }));
    EXPECT_TRUE(store.list("").empty());
}

mode_t modeOf(const std::string& path)
{
    struct stat info {};
    // lstat reads a link's own mode, not its target's; only the permission bits are kept, and 0
    // when there is no file.
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The folder 0700 and every file beside the record 0600, made so when they
// are found looser, with a line that says so.
TEST(HistoryStoreTest, TheRecordsFilesAreTheUsersAlone)
{
    TempDir dir;
    {
        // A folder the store makes itself.
        const std::string path = dir.file("new/history.sqlite");
        const auto storeHeld = openHistory(path);
        HistoryStore& store = *storeHeld;
        const int64_t id = store.begin("S1", "M", "/dev/bus/usb/001/002", PACKAGES).value();
        EXPECT_EQ(modeOf(dir.file("new")), 0700u);
        // The database, its WAL and shared-memory files, and the lease file.
        for (const std::string& file : {path, path + "-wal", path + "-shm", store.leasePath()})
            EXPECT_EQ(modeOf(file), 0600u) << file;
        store.finish(id, true, "", 1);
    }
    const std::string loose = dir.file("loose");
    ASSERT_EQ(::mkdir(loose.c_str(), 0775), 0);
    // chmod after mkdir, since mkdir's mode is cut by the umask.
    ASSERT_EQ(::chmod(loose.c_str(), 0775), 0);
    const std::string path = loose + "/history.sqlite";
    // Both files made empty beforehand and opened to everyone.
    for (const std::string& file : {path, path + ".lease"}) {
        dir.write("loose/" + std::filesystem::path(file).filename().string(), "");
        ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    }
    const auto storeHeld = openHistory(path);
    HistoryStore& store = *storeHeld;
    EXPECT_EQ(modeOf(loose), 0700u);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(path + ".lease"), 0600u);
    const auto& notes = store.notes();
    // One note per loosened thing, the folder first.
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0], loose + " could be read or written by other users (mode 0775): now 0700");
    EXPECT_EQ(notes[1], path + " could be read or written by other users (mode 0666): now 0600");
    EXPECT_EQ(notes[2], path + ".lease could be read or written by other users (mode 0666): now 0600");

    // A folder others may only look into (a home folder) is left as it is,
    // and said; its files are private all the same.
    const std::string home = dir.file("home");
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
    {
        const auto inHomeHeld = openHistory(home + "/history.sqlite");
        HistoryStore& inHome = *inHomeHeld;
        // The folder keeps 0755; only its files are made 0600.
        EXPECT_EQ(modeOf(home), 0755u);
        EXPECT_EQ(modeOf(home + "/history.sqlite"), 0600u);
        ASSERT_FALSE(inHome.notes().empty());
        EXPECT_EQ(inHome.notes()[0], home + " can be looked into by other users (mode 0755): the station's files in "
                                            "it are private (0600)");
    }

    // A folder others may write in and that is not ours to change (shared,
    // sticky) is refused.
    const std::string shared = dir.file("shared");
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    // 01777: writable by all, with the sticky bit.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    // Refused outright, not tightened.
    const auto refused = HistoryStore::open(shared + "/history.sqlite");
    if (refused.ok()) {
        ADD_FAILURE() << "a database in a shared folder was opened";
    } else {
        const std::string why = refused.error().detail();
        EXPECT_NE(why.find("other users may write in it (mode 1777)"), std::string::npos) << why;
    }
}

// Planted files: a link is never followed, a FIFO never waited on.
TEST(HistoryStoreTest, PlantedFilesBesideTheRecordAreRefusedNotFollowed)
{
    TempDir dir;
    const std::string target = dir.write("target", "someone else's\n");
    const std::string missing = dir.file("would-be-created");
    struct Plant {
        std::string suffix;  // beside the database
        bool link;           // a link to target (or to missing when dangling), else a FIFO
        bool dangling;
        std::string reason;
    };
    // Each plant lies at one name beside a fresh database; a dangling link points at missing,
    // which must never come to exist.
    const std::vector<Plant> plants = {
        {"", true, false, "it is a symbolic link"},
        {".lease", true, true, "it is a symbolic link"},
        {".lease", false, false, "it is not a regular file"},
        {".end-journal", true, false, "it is a symbolic link"},
        {".end-journal", false, false, "it is not a regular file"},
        {"-shm", true, true, "it is a symbolic link"},
    };
    int n = 0;
    for (const Plant& p : plants) {
        // A fresh database name per plant, h0 to h5.
        const std::string path = dir.file("h" + std::to_string(n++) + ".sqlite");
        const std::string planted = path + p.suffix;
        if (p.link)
            ASSERT_EQ(::symlink((p.dangling ? missing : target).c_str(), planted.c_str()), 0);
        else
            ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
        // Opening must refuse and give the reason for that one file.
        const auto store = HistoryStore::open(path);
        if (store.ok()) {
            ADD_FAILURE() << planted << " was used";
        } else {
            const std::string why = store.error().detail();
            EXPECT_NE(why.find(p.reason), std::string::npos) << planted << ": " << why;
        }
        // No dangling link was followed to create its target.
        EXPECT_FALSE(std::filesystem::exists(missing)) << planted;
    }
    // An end appended while a link lies at the journal's name: refused, the
    // link's target untouched.
    const std::string path = dir.file("append.sqlite");
    const EndJournal journal(path + ".end-journal");
    // A link at the journal's own name, made before any append.
    ASSERT_EQ(::symlink(target.c_str(), journal.path().c_str()), 0);
    HistoryStore::Flash f;
    f.id = 1;
    f.result = "done";
    // append refuses, with the reason alone as the detail.
    const tavi::Status appended = journal.append(f);
    EXPECT_FALSE(appended.ok());
    EXPECT_EQ(appended.error().detail(), "it is a symbolic link");
    std::ifstream in(target);
    // The target still holds its own text.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "someone else's\n");
}

} // namespace

namespace {

TEST(HistoryStoreTest, EachFlashKeepsItsReleaseAndWorkOrderEverywhereItGoes)
{
    TempDir dir;
    const std::string path = dir.file("history.sqlite");
    {
        // A journal from before the trace was kept: it opens, its rows
        // read without one.
        sqlite3* db = nullptr;
        // An older table with one done row and no release or work order.
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE flashes (id INTEGER PRIMARY KEY, started TEXT NOT NULL, serial TEXT NOT NULL,"
                               " model TEXT NOT NULL, path TEXT NOT NULL, packages TEXT NOT NULL, result TEXT NOT NULL,"
                               " failure TEXT NOT NULL DEFAULT '', duration_ms INTEGER NOT NULL DEFAULT 0,"
                               " station_pid INTEGER NOT NULL DEFAULT 0, lease INTEGER NOT NULL DEFAULT -1);"
                               "INSERT INTO flashes (started, serial, model, path, packages, result)"
                               " VALUES ('2026-01-02T03:05:05Z', 'OLD', 'M', '/dev/bus/usb/001/003', '[]', 'done');",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    int64_t cut = 0;
    {
        const auto storeHeld = openHistory(path, std::chrono::milliseconds(200), "bench-a");
        HistoryStore& store = *storeHeld;
        // A row from before the trace has an empty release.
        EXPECT_EQ(store.list("OLD")[0].release, "");
        // The fifth argument to begin is the trace: release, then work order.
        const int64_t a = store.begin("S1", "M", "/dev/bus/usb/001/004", PACKAGES, {"phone@1", "WO-7"}).value();
        store.finish(a, true, "", 5);
        const int64_t b = store.begin("S2", "M", "/dev/bus/usb/001/005", PACKAGES, {"phone@2", ""}).value();
        store.finish(b, false, "Fail", 6);
        // S3's work order holds a comma, and S3 is left running.
        cut = store.begin("S3", "M", "/dev/bus/usb/001/006", PACKAGES, {"phone@2", "WO,8"}).value();
    }
    // The end of S3 comes from the end journal: the trace stays the one
    // its start wrote.
    HistoryStore::Flash end;
    {
        const auto betweenHeld = openHistory(path, std::chrono::milliseconds(200), "bench-a");
        HistoryStore& between = *betweenHeld;
        end = between.list("S3")[0];
    }
    ASSERT_EQ(end.id, cut);
    // The journal form keeps the work order with its comma.
    EXPECT_EQ(RecordCodec::fromJournal(RecordCodec::journal(end)).workOrder, "WO,8");
    end.result = "done";
    end.code = "ok";
    const tavi::Status appended = EndJournal(path + ".end-journal").append(end);
    ASSERT_TRUE(appended.ok()) << appended.error().detail();

    const auto storeHeld = openHistory(path, std::chrono::milliseconds(200), "bench-a");

    HistoryStore& store = *storeHeld;
    // The journal's end is written into S3's row, which keeps its trace.
    ASSERT_EQ(store.journalReplayedAtOpen(), 1);
    RecordStore::Filter filter;
    filter.release = "phone@2";
    auto found = store.list(filter).value();
    ASSERT_EQ(found.size(), 2u);
    // S2 and S3 share phone@2; S3, the newer, comes first.
    EXPECT_EQ(found[0].serial, "S3");
    EXPECT_EQ(found[0].result, "done");
    EXPECT_EQ(found[0].workOrder, "WO,8");
    filter.workOrder = "WO-7";
    // Filters combine: phone@2 with WO-7 matches nothing.
    EXPECT_TRUE(store.list(filter).value().empty());
    filter.release.clear();
    // WO-7 alone finds S1.
    ASSERT_EQ(store.list(filter).value().size(), 1u);
    EXPECT_EQ(store.list(filter).value()[0].serial, "S1");
    const nlohmann::json page = RecordCodec::page(store.list(filter).value()[0]);
    EXPECT_EQ(page["release"], "phone@1");
    EXPECT_EQ(page["workOrder"], "WO-7");
    // The new columns come last: every column the export had keeps its place.
    const std::string csv = store.csv("S3");
    EXPECT_EQ(csv.substr(0, csv.find("\r\n")), "id,started,serial,model,path,packages,result,failure,duration_ms,code,"
                                               "release,work_order");
    // The comma in WO,8 makes that CSV field quoted.
    EXPECT_NE(csv.find(",ok,phone@2,\"WO,8\"\r\n"), std::string::npos) << csv;
    // line with true puts a station column before release.
    EXPECT_NE(RecordCodec::line(found[0], true).find(",ok,bench-a,phone@2,\"WO,8\"\r\n"), std::string::npos);

    // Waits up to five seconds for the first full count.
    for (int i = 0; i < 500 && !store.countsReady(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::map<std::string, int64_t> byRelease;
    // Counted by release and result; the old row falls under an empty release.
    for (const HistoryStore::Tally& t : store.tally(FlashTally::bounds()).value())
        byRelease[t.release + ":" + t.result] += t.count;
    EXPECT_EQ(byRelease, (std::map<std::string, int64_t>{{":done", 1}, {"phone@1:done", 1}, {"phone@2:done", 1},
                                                         {"phone@2:failed", 1}}));
}

} // namespace
