/*
 * Renders the station's metrics as Prometheus text on each call, from the journal's tally rows and
 * the board's current rows, keeping nothing between calls. journal.tally(BOUNDS) gives rows that
 * each carry a station, result, release, failure code, count, bytes, seconds and per-bound counts.
 * Each metric family sums those rows into its own std::map, so its series come out sorted by key.
 * When the tally fails, only its error is returned. Device states come from present board rows,
 * and the line database gauges come from the forwarder when there is one.
 */
#include "station/http/StationMetrics.h"

#include <cstdio>
#include <map>
#include <tuple>
#include <vector>

#include "station/flash/DeviceBoard.h"
#include "station/record/FlashTally.h"
#include "station/record/HistoryStore.h"
#include "station/line/LineForwarder.h"

namespace tavi {

namespace {

// Flash durations from seconds to an hour.
const std::vector<double>& BOUNDS = FlashTally::bounds();

std::string number(double value)
{
    // %.17g keeps enough digits for a double to read back unchanged: 0.5 prints "0.5" and 60
    // prints "60".
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

} // namespace

// Escapes backslash, double quote and newline as the format needs, and leaves other bytes as they
// are: a"b becomes "a\"b".
std::string StationMetrics::label(const std::string& value)
{
    std::string out = "\"";
    for (char c : value) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out + "\"";
}

tavi::Expected<std::string> StationMetrics::text(const DeviceBoard& board, const HistoryStore& journal,
                                                 const LineForwarder* forwarder)
{
    std::string out;
    const tavi::Expected<std::vector<HistoryStore::Tally>> counted = journal.tally(BOUNDS);
    if (!counted) return counted.error();
    const std::vector<HistoryStore::Tally>& tallies = *counted;

    // by station, result and release (a flash without one has no release
    // label, the same to Prometheus as an empty one)
    std::map<std::tuple<std::string, std::string, std::string>, int64_t> ended;
    std::map<std::pair<std::string, std::string>, int64_t> failed;  // by station and code
    for (const auto& t : tallies) {
        // Rows that differ only in failure code merge into one series here; a failed row with an
        // empty code is counted under "unknown" below.
        ended[{t.station, t.result, t.release}] += t.count;
        if (t.result == "failed") failed[{t.station, t.code.empty() ? "unknown" : t.code}] += t.count;
    }
    out += "# HELP tavi4_flashes_total Flashes ended, by station and result.\n"
           "# TYPE tavi4_flashes_total counter\n";
    for (const auto& [key, n] : ended) {
        const auto& [station, result, release] = key;
        // An empty release leaves the label out rather than writing release="".
        out += "tavi4_flashes_total{station=" + label(station) + ",result=" + label(result) +
               (release.empty() ? std::string() : ",release=" + label(release)) + "} " + std::to_string(n) + "\n";
    }
    out += "# HELP tavi4_flashes_failed_total Flashes failed, by station and the cause's code (unknown: failed "
           "before codes were kept).\n"
           "# TYPE tavi4_flashes_failed_total counter\n";
    for (const auto& [key, n] : failed)
        out += "tavi4_flashes_failed_total{station=" + label(key.first) + ",code=" + label(key.second) + "} " +
               std::to_string(n) + "\n";

    std::map<std::string, int64_t> bytes;
    for (const auto& t : tallies) bytes[t.station] += t.bytes;
    out += "# HELP tavi4_written_bytes_total Image bytes sent to devices, by station.\n"
           "# TYPE tavi4_written_bytes_total counter\n";
    for (const auto& [station, n] : bytes)
        out += "tavi4_written_bytes_total{station=" + label(station) + "} " + std::to_string(n) + "\n";

    struct Histogram {
        // One count per bound, summed over all of a station's rows; the +Inf bucket and _count
        // both use the station's total count.
        std::vector<int64_t> atMost = std::vector<int64_t>(BOUNDS.size());
        int64_t count = 0;
        double seconds = 0;
    };
    std::map<std::string, Histogram> durations;
    for (const auto& t : tallies) {
        Histogram& h = durations[t.station];
        for (size_t i = 0; i < BOUNDS.size(); ++i) h.atMost[i] += t.atMost[i];
        h.count += t.count;
        h.seconds += t.seconds;
    }
    out += "# HELP tavi4_flash_duration_seconds How long flashes took, by station.\n"
           "# TYPE tavi4_flash_duration_seconds histogram\n";
    for (const auto& [station, h] : durations) {
        const std::string name = "tavi4_flash_duration_seconds";
        for (size_t i = 0; i < BOUNDS.size(); ++i)
            out += name + "_bucket{station=" + label(station) + ",le=\"" + number(BOUNDS[i]) + "\"} " +
                   std::to_string(h.atMost[i]) + "\n";
        out += name + "_bucket{station=" + label(station) + ",le=\"+Inf\"} " + std::to_string(h.count) + "\n";
        out += name + "_sum{station=" + label(station) + "} " + number(h.seconds) + "\n";
        out += name + "_count{station=" + label(station) + "} " + std::to_string(h.count) + "\n";
    }

    // Seeded with zeros so each listed state gets a series even with no device in it; a state name
    // outside the list adds its own series, and absent rows are skipped.
    std::map<std::string, int> states = {{"idle", 0}, {"flashing", 0}, {"done", 0}, {"failed", 0}, {"unusable", 0}};
    for (const DeviceBoard::Row& row : board.rows())
        if (row.present) ++states[rowStateName(row.state)];
    out += "# HELP tavi4_devices Devices attached now, by state.\n"
           "# TYPE tavi4_devices gauge\n";
    for (const auto& [state, n] : states)
        out += "tavi4_devices{station=" + label(journal.stationName()) + ",state=" + label(state) + "} " +
               std::to_string(n) + "\n";

    out += "# HELP tavi4_records_waiting Ended flashes not yet in the line's database.\n"
           "# TYPE tavi4_records_waiting gauge\n";
    // Without a forwarder, records_waiting is still written, from a default-built State, while the
    // up and stalled gauges are left out.
    const LineForwarder::State line = forwarder != nullptr ? forwarder->state() : LineForwarder::State{};
    out += "tavi4_records_waiting{station=" + label(journal.stationName()) + "} " + std::to_string(line.waiting) + "\n";
    out += "# HELP tavi4_line_database_up Whether the line's database answers (1), is away (0).\n"
           "# TYPE tavi4_line_database_up gauge\n";
    if (forwarder != nullptr)
        out += "tavi4_line_database_up{station=" + label(journal.stationName()) + "} " + (line.away ? "0" : "1") + "\n";
    out += "# HELP tavi4_line_database_stalled Whether the line's database answers but takes no commit (1).\n"
           "# TYPE tavi4_line_database_stalled gauge\n";
    if (forwarder != nullptr)
        out += "tavi4_line_database_stalled{station=" + label(journal.stationName()) + "} " +
               (line.stalled ? "1" : "0") + "\n";
    return out;
}

} // namespace tavi
