// The station's history at scale: a journal of N flashes (SQLite), then
// what a scrape of /metrics and the history's serial and station filters
// cost at that size; then the same filters on a line's PostgreSQL of N
// flashes (Debian's server, started in a scratch folder; skipped with a
// line when there is none). Prints "name value" lines for scripts/bench.
//
//   bench_history_scale N
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sqlite3.h>
#include <memory>
#include <string>
#include <thread>

#include "station/record/FlashTally.h"
#include "station/record/HistoryStore.h"
#include "station/line/LineDatabase.h"
#include "support/OpenHistory.h"
#include "support/PostgresServer.h"
#include "support/TempDir.h"

using namespace tavi;

namespace {

double msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

const char* STATIONS[] = {"bench-a", "bench-b", "bench-c", "bench-d"};

// N ended flashes written straight into the journal's table, as stations
// would have written them over the years.
void fill(const std::string& path, long count)
{
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO flashes (started, serial, model, path, packages, result, failure, duration_ms, "
                       "lease, uid, station, forwarded, bytes, ended) VALUES (?1, ?2, 'SM-B', '/dev/bus/usb/001/002', "
                       "'[]', ?3, '', ?4, -1, ?5, ?6, 1, 1048576, ?7)",
                       -1, &insert, nullptr);
    char text[64];
    for (long i = 1; i <= count; ++i) {
        std::snprintf(text, sizeof text, "2026-%02ld-%02ldT12:00:00Z", 1 + i % 12, 1 + i % 28);
        sqlite3_bind_text(insert, 1, text, -1, SQLITE_TRANSIENT);
        std::snprintf(text, sizeof text, "R%09ld", i % (count / 2 + 1));
        sqlite3_bind_text(insert, 2, text, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, i % 10 == 0 ? "failed" : "done", -1, SQLITE_STATIC);
        sqlite3_bind_int64(insert, 4, 20000 + i % 100000);
        std::snprintf(text, sizeof text, "bench-%012ld", i);
        sqlite3_bind_text(insert, 5, text, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 6, STATIONS[i % 4], -1, SQLITE_STATIC);
        sqlite3_bind_int64(insert, 7, i);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// The fastest of five reads of each filter, in milliseconds.
void timeFilters(const RecordStore& store, const char* prefix)
{
    RecordStore::Filter serial;
    serial.serial = "R000001234";
    serial.exactSerial = true;
    RecordStore::Filter station;
    station.station = "bench-c";
    double serialMs = 1e9;
    double stationMs = 1e9;
    size_t serialRows = 0;
    size_t stationRows = 0;
    for (int round = 0; round < 5; ++round) {
        auto start = std::chrono::steady_clock::now();
        serialRows = store.list(serial).value().size();
        serialMs = std::min(serialMs, msSince(start));
        start = std::chrono::steady_clock::now();
        stationRows = store.list(station).value().size();
        stationMs = std::min(stationMs, msSince(start));
    }
    std::printf("%sserial_ms %.2f\n%sstation_ms %.2f\n%sserial_rows %zu\n%sstation_rows %zu\n", prefix, serialMs,
                prefix, stationMs, prefix, serialRows, prefix, stationRows);
}

// N ended flashes in the line's table, written by the server itself.
void fillLine(PostgresServer& server, long count)
{
    const std::string n = std::to_string(count);
    server.query("line", "INSERT INTO flashes (id, station, local_id, started, serial, model, path, packages, result,"
                         " duration_ms, bytes) SELECT 'bench-' || i, (ARRAY['bench-a','bench-b','bench-c','bench-d'])"
                         "[1 + i % 4], i, '2026-' || lpad((1 + i % 12)::text, 2, '0') || '-' || lpad((1 + i % 28)::text,"
                         " 2, '0') || 'T12:00:00Z', 'R' || lpad((i % (" + n + " / 2 + 1))::text, 9, '0'), 'SM-B',"
                         " '/dev/bus/usb/001/002', '[]', CASE WHEN i % 10 = 0 THEN 'failed' ELSE 'done' END,"
                         " 20000 + i % 100000, 1048576 FROM generate_series(1, " + n + ") AS i");
    server.query("line", "VACUUM ANALYZE flashes");
}

} // namespace

int main(int argc, char** argv)
{
    const long count = argc > 1 ? std::atol(argv[1]) : 10000000;
    TempDir scratch;
    const std::string path = scratch.file("history.sqlite");
    { openHistory(path, std::chrono::milliseconds(5000), "bench-a"); }
    auto start = std::chrono::steady_clock::now();
    fill(path, count);
    std::printf("flashes %ld\nfill_s %.1f\n", count, msSince(start) / 1000);

    start = std::chrono::steady_clock::now();
    const std::unique_ptr<HistoryStore> opened = openHistory(path, std::chrono::milliseconds(5000), "bench-a");
    HistoryStore& journal = *opened;
    std::printf("open_ms %.1f\n", msSince(start));
    // The full count is made once, beside the opening.
    while (!journal.countsReady()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::printf("full_count_ms %.1f\n", msSince(start));

    // A scrape after a few more flashes ended: the counts kept, plus those.
    double metrics = 1e9;
    for (int round = 0; round < 5; ++round) {
        const int64_t id = journal.begin("R-NEW", "SM-B", "/dev/bus/usb/001/003", {}).value();
        journal.finish(id, true, "", 30000, 1048576);
        start = std::chrono::steady_clock::now();
        journal.tally(FlashTally::bounds());
        metrics = std::min(metrics, msSince(start));
    }
    std::printf("metrics_ms %.2f\n", metrics);

    timeFilters(journal, "");

    std::unique_ptr<PostgresServer> server;
    try {
        server = std::make_unique<PostgresServer>();
    } catch (const std::exception& e) {
        std::printf("line_skipped %s\n", e.what());
        return 0;
    }
    LineDatabase line(server->createDatabase("line"));
    line.schemaVersion(); // makes the schema
    start = std::chrono::steady_clock::now();
    fillLine(*server, count);
    std::printf("line_fill_s %.1f\n", msSince(start) / 1000);
    timeFilters(line, "line_");
    return 0;
}
