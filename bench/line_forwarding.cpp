// The line's record against the station alone, in one run, with a
// PostgreSQL server of its own (Debian's, in a scratch folder, on a socket):
//
//   bench_line_forwarding RECORDS PAGE_CALLS
//
// 1. Records per second: RECORDS flashes recorded (start and end) by a
//    station alone (SQLite), and the same recorded by a station of a line
//    until the last one is committed in PostgreSQL by its forwarder.
// 2. The page's history call (/api/history, 1000 rows) and state call
//    while the line's database is stopped, against the station alone: the
//    mean time of PAGE_CALLS calls each, through the server's routes.
//
// Prints "local_records_per_s", "line_records_per_s", "forward_ratio",
// "page_local_ms", "page_away_ms", "page_ratio" and the peak RSS.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "BenchReport.h"
#include "protocol/DownloadEngine.h"
#include "station/flash/DeviceBoard.h"
#include "station/flash/DeviceSource.h"
#include "station/http/BoardEvents.h"
#include "station/http/EventHub.h"
#include "station/http/Wire.h"
#include "station/flash/FlashJobs.h"
#include "station/record/HistoryStore.h"
#include "station/line/LineDatabase.h"
#include "station/line/LineForwarder.h"
#include "station/flash/PackageShelf.h"
#include "station/http/StationServer.h"
#include "support/OpenHistory.h"
#include "support/PostgresServer.h"
#include "support/TempDir.h"

using namespace tavi;

namespace {

const std::vector<HistoryStore::Package> PACKAGES = {{"AP", "AP_bench.tar.md5", std::string(64, 'a')}};

class NoDevices : public DeviceSource {
public:
    std::vector<Device> attached() override { return {}; }
    std::unique_ptr<DownloadEngine> openEngine(const std::string&, const FirmwareData&, Reporter&) override { return nullptr; }
};

double since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void record(HistoryStore& journal, int count)
{
    for (int i = 0; i < count; ++i) {
        const int64_t id = journal.begin("R58N" + std::to_string(i), "EMU-1000", "/dev/bus/usb/001/002", PACKAGES).value();
        journal.finish(id, true, "", 60000, 1 << 30);
    }
}

// Mean milliseconds of one call of each page route.
double pageMs(HistoryStore& journal, LineDatabase* line, LineForwarder* forwarder, const std::string& folder, int calls)
{
    NoDevices devices;
    EventHub events;
    PackageShelf shelf(folder, nullptr);
    BoardEvents relay(events);
    DeviceBoard board(devices, relay);
    FlashJobs jobs(board, shelf, journal, devices);
    StationServer server(StationServer::Parts{board, shelf, jobs, journal, events, line, forwarder},
                         AccessGuard(AccessGuard::randomToken(), 0, {}));
    StationServer::Request history;
    history.method = "GET";
    history.path = "/api/history";
    StationServer::Request state = history;
    state.path = "/api/state";
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
        if (server.handle(history).status != 200 || server.handle(state).status != 200) std::abort();
    }
    return since(start) * 1000.0 / calls;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) return 2;
    const int records = std::atoi(argv[1]);
    const int calls = std::atoi(argv[2]);
    if (records < 1 || calls < 1) return 2;

    TempDir scratch;
    std::filesystem::create_directories(scratch.file("firmware"));
    PostgresServer postgres;
    const std::string uri = postgres.createDatabase("line");

    // 1. Recorded per second: alone, and until in the line's database.
    double local = 0;
    {
        const std::unique_ptr<HistoryStore> opened = openHistory(scratch.file("alone.sqlite"), std::chrono::milliseconds(5000), "alone");
        HistoryStore& journal = *opened;
        const auto start = std::chrono::steady_clock::now();
        record(journal, records);
        local = records / since(start);
    }
    double forwarded = 0;
    {
        const std::unique_ptr<HistoryStore> opened = openHistory(scratch.file("line.sqlite"), std::chrono::milliseconds(5000), "bench-a");
        HistoryStore& journal = *opened;
        LineDatabase line(uri);
        line.schemaVersion();  // connected and the schema made before the clock starts
        LineForwarder forwarder(journal, line, nullptr, std::chrono::milliseconds(5));
        const auto start = std::chrono::steady_clock::now();
        record(journal, records);
        forwarder.wake();
        while (journal.waiting().value() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        forwarded = records / since(start);
    }
    std::printf("local_records_per_s %.0f\nline_records_per_s %.0f\nforward_ratio %.3f\n", local, forwarded,
                forwarded / local);

    // 2. The page while the database is away (its records waiting), and
    //    the same journal read by a station alone.
    double alone = 0;
    double away = 0;
    {
        const std::unique_ptr<HistoryStore> opened = openHistory(scratch.file("page.sqlite"), std::chrono::milliseconds(5000), "bench-a");
        HistoryStore& journal = *opened;
        record(journal, 2000);
        alone = pageMs(journal, nullptr, nullptr, scratch.file("firmware"), calls);
        postgres.stop();
        LineDatabase line(uri);
        LineForwarder forwarder(journal, line);
        while (!forwarder.state().away) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        away = pageMs(journal, &line, &forwarder, scratch.file("firmware"), calls);
        alone = std::min(alone, pageMs(journal, nullptr, nullptr, scratch.file("firmware"), calls));
        away = std::min(away, pageMs(journal, &line, &forwarder, scratch.file("firmware"), calls));
        postgres.start();
    }
    std::printf("page_local_ms %.3f\npage_away_ms %.3f\npage_ratio %.3f\n", alone, away, away / alone);
    reportPeakRss();
    return 0;
}
