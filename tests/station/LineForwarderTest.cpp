// The line's record against a real PostgreSQL server: schema, forwarding
// from two stations at once, the database away and back, a station killed
// while it forwards.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <set>
#include <sqlite3.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "station/record/HistoryStore.h"
#include "support/OpenHistory.h"
#include "station/line/LineDatabase.h"
#include "station/line/LineForwarder.h"
#include "support/PostgresServer.h"
#include "support/TempDir.h"

using namespace tavi;

namespace {

// Checks, against a live PostgreSQL server, how station journals (HistoryStore files opened
// through openHistory) reach the shared line database through LineDatabase and LineForwarder. One
// server serves the whole suite, and each test gets its own fresh database. A test records flashes
// into one or more journals, then either calls store() directly or builds a LineForwarder, which
// moves records on its own with no further calls. Raw SQL then checks the resulting rows, and
// eventually() polls until the background work shows up. The cases are concurrent schema creation,
// resends, two stations at once, the server stopped and restarted, a station killed while
// forwarding, unfinished flashes, and migration from schema version 1.
const std::vector<HistoryStore::Package> PACKAGES = {{"AP", "AP_x.tar.md5", "aa11"}};

class LineForwarderTest : public ::testing::Test {
protected:
    // The server is shared by every test; isolation comes from the per-test database created in
    // SetUp.
    static void SetUpTestSuite() { server = new PostgresServer(); }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }
    void SetUp() override
    {
        // A static counter gives line1, line2, … so each test in the run gets a database name the
        // shared server has not seen.
        static int n = 0;
        database = "line" + std::to_string(++n);
        uri = server->createDatabase(database);
    }
    // The text form, as the expectations show, joins columns with '|' and rows with '\n'.
    std::string sql(const std::string& query) const { return server->query(database, query); }

    // Waits (up to a minute) until ready() holds.
    template <typename F> static bool eventually(F ready)
    {
        // 600 polls of 100 ms give about 60 s; the ready() after the loop is one last check at the
        // deadline.
        for (int i = 0; i < 600; ++i) {
            if (ready()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return ready();
    }

    // Every fifth flash (i = 0, 5, 10, …) fails with "Fail uploadBinaries"; the others succeed.
    // Duration is 10 + i and bytes are 1000 * i, so flash 0 is failed with 0 bytes.
    static void record(HistoryStore& journal, const std::string& serialPrefix, int count)
    {
        for (int i = 0; i < count; ++i) {
            const int64_t id = journal.begin(serialPrefix + std::to_string(i), "EMU-1000", "/dev/bus/usb/001/002",
                                             PACKAGES).value();
            journal.finish(id, i % 5 != 0, i % 5 != 0 ? "" : "Fail uploadBinaries", 10 + i, 1000 * i);
        }
    }

    static PostgresServer* server;
    TempDir dir;
    std::string database;
    std::string uri;
};

PostgresServer* LineForwarderTest::server = nullptr;

TEST_F(LineForwarderTest, SchemaIsCreatedOnceAndARecordStoredTwiceIsOneRow)
{
    // Stations starting together: each creates the schema, under one lock.
    std::vector<std::thread> starts;
    // Four threads open the line at the same moment; each must report SCHEMA_VERSION, and the
    // schema table must end with a single version row of 2.
    for (int i = 0; i < 4; ++i)
        starts.emplace_back([this] { EXPECT_EQ(LineDatabase(uri).schemaVersion(), LineDatabase::SCHEMA_VERSION); });
    for (auto& t : starts) t.join();
    EXPECT_EQ(sql("SELECT version FROM tavi4_schema"), "2");

    // The last argument becomes the station column ("bench-a") of every forwarded row.
    const auto journalHeld = openHistory(dir.file("a.sqlite"), std::chrono::milliseconds(5000), "bench-a");

    HistoryStore& journal = *journalHeld;
    record(journal, "R58N", 3);
    LineDatabase line(uri);
    const auto batch = journal.unforwarded(100).value();
    ASSERT_EQ(batch.size(), 3u);
    // Storing the same batch twice must still leave three rows, so store() has to ignore ids it
    // already holds.
    line.store(batch);
    line.store(batch);  // a resend after the commit, before the mark
    EXPECT_EQ(sql("SELECT count(*), count(DISTINCT id) FROM flashes"), "3|3");
    EXPECT_EQ(sql("SELECT station, serial, result, bytes FROM flashes ORDER BY local_id LIMIT 1"),
              "bench-a|R58N0|failed|0");

    // An exact serial filter must match R58N1 alone, and the row's uid must equal the journal's
    // uid for that record.
    RecordStore::Filter exact;
    exact.serial = "R58N1";
    exact.exactSerial = true;
    ASSERT_EQ(line.list(exact).value().size(), 1u);
    EXPECT_EQ(line.list(exact).value()[0].uid, batch[1].uid);
    RecordStore::Filter failed;
    failed.result = "failed";
    // Of the three records, only i = 0 failed.
    EXPECT_EQ(line.list(failed).value().size(), 1u);
}

TEST_F(LineForwarderTest, TwoStationsRecordingAtOnceAreEachStoredExactlyOnce)
{
    constexpr int EACH = 300;
    const auto aHeld = openHistory(dir.file("a.sqlite"), std::chrono::milliseconds(5000), "bench-a");
    HistoryStore& a = *aHeld;
    const auto bHeld = openHistory(dir.file("b.sqlite"), std::chrono::milliseconds(5000), "bench-b");
    HistoryStore& b = *bHeld;
    LineDatabase lineA(uri), lineB(uri);
    LineForwarder forwardA(a, lineA, nullptr, std::chrono::milliseconds(20));
    LineForwarder forwardB(b, lineB, nullptr, std::chrono::milliseconds(20));
    std::thread flashA([&] { record(a, "A", EACH); });
    std::thread flashB([&] { record(b, "B", EACH); });
    flashA.join();
    flashB.join();
    // waiting() counts records not yet marked forwarded; zero in both journals means both
    // forwarders have caught up.
    ASSERT_TRUE(eventually([&] { return a.waiting().value() == 0 && b.waiting().value() == 0; }));
    // local_id runs 1..300 in each station, so local ids are per-journal sequences, and the two
    // stations do not clash.
    EXPECT_EQ(sql("SELECT station, count(*), count(DISTINCT local_id), min(local_id), max(local_id) FROM flashes "
                  "GROUP BY station ORDER BY station"),
              "bench-a|300|300|1|300\nbench-b|300|300|1|300");
    // No row may carry the other station's serial prefix.
    EXPECT_EQ(sql("SELECT count(*) FROM flashes WHERE left(serial, 1) <> CASE station WHEN 'bench-a' THEN 'A' "
                  "ELSE 'B' END"),
              "0");
    // The forwarded() counters must add up to exactly 600, with nothing counted twice.
    EXPECT_EQ(forwardA.forwarded() + forwardB.forwarded(), 2u * EACH);
}

TEST_F(LineForwarderTest, RecordsWaitWhileTheDatabaseIsAwayThenArriveOnceInOrder)
{
    const auto journalHeld = openHistory(dir.file("a.sqlite"), std::chrono::milliseconds(5000), "bench-a");
    HistoryStore& journal = *journalHeld;
    LineDatabase line(uri);
    LineForwarder forwarder(journal, line, nullptr, std::chrono::milliseconds(20));
    record(journal, "BEFORE", 20);
    ASSERT_TRUE(eventually([&] { return journal.waiting().value() == 0; }));

    // Recording goes on against the local journal while the server is down.
    server->stop();
    // Flashing goes on: every start and end is recorded locally at once.
    const auto start = std::chrono::steady_clock::now();
    record(journal, "AWAY", 30);
    const auto took = std::chrono::steady_clock::now() - start;
    // The forwarder must notice the failure on its own and report away.
    ASSERT_TRUE(eventually([&] { return forwarder.state().away; }));
    EXPECT_EQ(journal.waiting().value(), 30u);
    // The notice names when the line went away and how many records wait, here the 30 recorded
    // during the outage.
    const std::string notice = forwarder.notice();
    EXPECT_NE(notice.find("line database away since "), std::string::npos) << notice;
    EXPECT_NE(notice.find(", 30 records waiting"), std::string::npos) << notice;
    EXPECT_LT(took, std::chrono::seconds(3)) << "recording waited for the line database";

    server->start();
    // After restart the backlog drains and the away state clears, so the notice is empty again.
    ASSERT_TRUE(eventually([&] { return journal.waiting().value() == 0 && !forwarder.state().away; }));
    EXPECT_EQ(forwarder.notice(), "");
    EXPECT_EQ(sql("SELECT count(*), count(DISTINCT id) FROM flashes"), "50|50");
    // Arrival order (seq) is the journal's order.
    EXPECT_EQ(sql("SELECT count(*) FROM (SELECT local_id, lag(local_id) OVER (ORDER BY seq) AS before FROM flashes) s "
                  "WHERE before IS NOT NULL AND before >= local_id"),
              "0");
}

TEST_F(LineForwarderTest, ADatabaseAwayIsNoticedWithNothingToSend)
{
    // The server is stopped before the journal or the forwarder exists, so away must be detected
    // with nothing queued.
    server->stop();
    const auto journalHeld = openHistory(dir.file("a.sqlite"), std::chrono::milliseconds(5000), "bench-a");
    HistoryStore& journal = *journalHeld;
    LineDatabase line(uri);
    LineForwarder forwarder(journal, line, nullptr, std::chrono::milliseconds(20));
    const bool noticed = eventually([&] { return forwarder.state().away; });
    // The server is restarted before the ASSERT, so a failure here does not leave it stopped for
    // the tests that follow.
    server->start();
    ASSERT_TRUE(noticed);
    // 19 is the length of ", 0 records waiting".
    EXPECT_EQ(forwarder.notice().substr(forwarder.notice().size() - 19), ", 0 records waiting");
    EXPECT_TRUE(eventually([&] { return !forwarder.state().away; }));
}

TEST_F(LineForwarderTest, AStationKilledWhileForwardingLosesAndDoublesNothing)
{
    constexpr int COUNT = 4000;
    const std::string file = dir.file("a.sqlite");
    {
        const auto journalHeld = openHistory(file, std::chrono::milliseconds(5000), "bench-a");
        HistoryStore& journal = *journalHeld;
        record(journal, "K", COUNT);
        // The worst moment, made on purpose: committed to the line, not
        // yet marked in the journal.
        LineDatabase(uri).store(journal.unforwarded(50).value());
    }
    // The child runs a forwarder with a 5 ms period and blocks in pause() until it is killed.
    // _exit keeps the child from running the parent's test teardown.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const auto journalHeld = openHistory(file, std::chrono::milliseconds(5000), "bench-a");
        HistoryStore& journal = *journalHeld;
        LineDatabase line(uri);
        LineForwarder forwarder(journal, line, nullptr, std::chrono::milliseconds(5));
        ::pause();
        ::_exit(0);
    }
    // The child is killed only after more than 1000 rows have arrived, so it dies partway through
    // the 4000 records.
    ASSERT_TRUE(eventually([&] { return std::stoi(sql("SELECT count(*) FROM flashes")) > 1000; }));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The count at the moment of the kill varies from run to run and is only printed.
    const int stored = std::stoi(sql("SELECT count(*) FROM flashes"));
    std::printf("killed with %d of %d records in the line database\n", stored, COUNT);

    // A fresh forwarder on the same file must send the rest. That includes the first 50, committed
    // but never marked, and they must not be stored twice, leaving 4000 distinct rows.
    const auto journalHeld = openHistory(file, std::chrono::milliseconds(5000), "bench-a");

    HistoryStore& journal = *journalHeld;
    LineDatabase line(uri);
    LineForwarder forwarder(journal, line, nullptr, std::chrono::milliseconds(20));
    ASSERT_TRUE(eventually([&] { return journal.waiting().value() == 0; }));
    EXPECT_EQ(sql("SELECT count(*), count(DISTINCT id), count(DISTINCT local_id) FROM flashes"), "4000|4000|4000");
}

TEST_F(LineForwarderTest, OnlyEndedFlashesAreForwarded)
{
    const auto journalHeld = openHistory(dir.file("a.sqlite"), std::chrono::milliseconds(5000), "bench-a");
    HistoryStore& journal = *journalHeld;
    // This flash is begun but not finished, so it must stay in the journal.
    const int64_t running = journal.begin("RUN", "EMU-1000", "/dev/bus/usb/001/002", PACKAGES).value();
    record(journal, "END", 2);
    LineDatabase line(uri);
    LineForwarder forwarder(journal, line, nullptr, std::chrono::milliseconds(20));
    ASSERT_TRUE(eventually([&] { return journal.waiting().value() == 0; }));
    // Only the two ended flashes are in the line while RUN is still open.
    EXPECT_EQ(sql("SELECT count(*) FROM flashes"), "2");
    journal.finish(running, true, "", 5000, 123456);
    ASSERT_TRUE(eventually([&] { return sql("SELECT count(*) FROM flashes") == "3"; }));
    // Once finished, RUN carries the outcome, duration and bytes given to finish(). It comes last
    // in seq, after END0 and END1, even though it was begun first.
    EXPECT_EQ(sql("SELECT result, duration_ms, bytes FROM flashes WHERE serial = 'RUN'"), "done|5000|123456");
    // In the order the ends were written, not the starts.
    EXPECT_EQ(sql("SELECT string_agg(serial, ',' ORDER BY seq) FROM flashes"), "END0,END1,RUN");
}


// A line made before causes were kept gains the columns (its rows read with
// an empty code, an older station's insert still works); a record's cause
// is stored and read back in the line's views and CSV.
TEST_F(LineForwarderTest, ALineWithoutCausesIsMigratedAndKeepsEachRecordsCause)
{
    // Builds a version 1 line by hand, without the code, detail and answer columns, holding one
    // old row from another station.
    sql("CREATE TABLE tavi4_schema (version integer NOT NULL); INSERT INTO tavi4_schema VALUES (1);"
        "CREATE TABLE flashes (seq bigserial UNIQUE, id text PRIMARY KEY, station text NOT NULL,"
        " local_id bigint NOT NULL, started text NOT NULL, serial text NOT NULL, model text NOT NULL,"
        " path text NOT NULL, packages text NOT NULL, result text NOT NULL, failure text NOT NULL DEFAULT '',"
        " duration_ms bigint NOT NULL DEFAULT 0, bytes bigint NOT NULL DEFAULT 0,"
        " stored timestamptz NOT NULL DEFAULT now());"
        "INSERT INTO flashes (id, station, local_id, started, serial, model, path, packages, result, failure)"
        " VALUES ('old-1', 'bench-old', 1, '2026-01-02T03:04:05Z', 'OLD', 'M', '/p', '[]', 'failed', 'Fail');");
    const auto journalHeld = openHistory(dir.file("a.sqlite"), std::chrono::milliseconds(5000), "bench-a");
    HistoryStore& journal = *journalHeld;
    const int64_t id = journal.begin("NEW", "EMU-1000", "/dev/bus/usb/001/002", PACKAGES).value();
    // The Error's cause is stored as the code text device_refused, alongside its detail and the
    // device's answer.
    journal.finish(id, false, "upload: Fail request receive -6", 10, 0,
                   tavi::Error(tavi::Cause::DeviceRefused, "request 102/3 refused", "FAIL! (Size)"));
    {
        // This first connection migrates the table and stores the record; the scope closes it
        // before reconnecting.
        LineDatabase line(uri);
        line.store(journal.unforwarded(10).value());
    }
    LineDatabase line(uri);  // connected again: nothing added twice
    EXPECT_EQ(line.schemaVersion(), LineDatabase::SCHEMA_VERSION);
    // A count of exactly 3 shows that each new column exists once, even after a second connection.
    EXPECT_EQ(sql("SELECT count(*) FROM information_schema.columns WHERE table_name = 'flashes'"
                  " AND column_name IN ('code', 'detail', 'answer')"),
              "3");
    EXPECT_EQ(sql("SELECT code, detail, answer FROM flashes WHERE serial = 'NEW'"),
              "device_refused|request 102/3 refused|FAIL! (Size)");
    // The new record comes first; the old row reads back with an empty code.
    const auto flashes = line.list(RecordStore::Filter{}).value();
    ASSERT_EQ(flashes.size(), 2u);
    EXPECT_EQ(flashes[0].code, "device_refused");
    EXPECT_EQ(flashes[0].answer, "FAIL! (Size)");
    EXPECT_EQ(flashes[1].code, "");
    // INT64_MAX as the starting bound leaves the first page unrestricted.
    int64_t below = INT64_MAX;
    const std::string csv = line.csvPage(RecordStore::Filter{}, below).value();
    // Each CSV line ends in CRLF; the new row carries its code, and the old row has an empty code
    // field.
    EXPECT_NE(csv.find(",10,device_refused,bench-a,,\r\n"), std::string::npos) << csv;
    EXPECT_NE(csv.find(",Fail,0,,bench-old,,\r\n"), std::string::npos) << csv;
}

} // namespace
