/*
 * Counts ended flashes by station, result, code and release, with a cumulative duration histogram,
 * and merges such counts. count() tallies only the ends numbered after a cursor and advances it.
 * add() folds the new rows into a running total kept sorted by the same four keys, so a later
 * scrape only adds what came since.
 */
#include "station/record/FlashTally.h"

#include <algorithm>
#include <tuple>

#include "station/record/SqliteStatement.h"

namespace tavi {

const std::vector<double>& FlashTally::bounds()
{
    static const std::vector<double> BOUNDS = {1, 5, 10, 30, 60, 120, 300, 600, 1200, 3600};
    return BOUNDS;
}

std::vector<FlashTally::Row> FlashTally::count(sqlite3* db, const std::vector<double>& boundsSeconds, int64_t& after)
{
    int64_t last = after;
    {
        // The highest end number is read first. Rows that end after this read have a higher
        // number, so the next call counts them and none is counted twice.
        SqliteStatement top(db, "SELECT coalesce(max(ended), 0) FROM flashes");
        if (top.step()) last = top.integer(0);
    }
    std::string sql = "SELECT station, result, code, release, count(*), coalesce(sum(bytes), 0), coalesce(sum(duration_ms), 0)";
    // Each bound becomes a whole-millisecond threshold, so 0.5 s gives duration_ms <= 500. Each
    // row adds 1 to that sum when its duration is within the bound, otherwise 0.
    for (size_t i = 0; i < boundsSeconds.size(); ++i)
        sql += ", coalesce(sum(duration_ms <= " + std::to_string(static_cast<int64_t>(boundsSeconds[i] * 1000)) + "), 0)";
    sql += " FROM flashes WHERE result <> 'running' AND ended > ?1 AND ended <= ?2"
           " GROUP BY station, result, code, release ORDER BY station, result, code, release";
    std::vector<Row> tallies;
    SqliteStatement select(db, sql);
    select.bind(1, after).bind(2, last);
    while (select.step()) {
        Row t;
        t.station = select.text(0);
        t.result = select.text(1);
        t.code = select.text(2);
        t.release = select.text(3);
        t.count = select.integer(4);
        t.bytes = select.integer(5);
        // Durations are summed in milliseconds and turned into seconds here: 1500 + 2500 ms gives
        // 4.0.
        t.seconds = static_cast<double>(select.integer(6)) / 1000.0;
        for (size_t i = 0; i < boundsSeconds.size(); ++i) t.atMost.push_back(select.integer(7 + static_cast<int>(i)));
        tallies.push_back(std::move(t));
    }
    after = last;
    return tallies;
}

void FlashTally::add(std::vector<Row>& into, const std::vector<Row>& more)
{
    for (const Row& row : more) {
        // lower_bound needs into to be sorted by the same key order as count's ORDER BY, which
        // add() keeps by inserting at the found position.
        const auto at = std::lower_bound(into.begin(), into.end(), row, [](const Row& a, const Row& b) {
            return std::tie(a.station, a.result, a.code, a.release) < std::tie(b.station, b.result, b.code, b.release);
        });
        if (at != into.end() && at->station == row.station && at->result == row.result && at->code == row.code &&
            at->release == row.release) {
            at->count += row.count;
            at->bytes += row.bytes;
            at->seconds += row.seconds;
            // Only the buckets that both rows have are summed.
            for (size_t i = 0; i < at->atMost.size() && i < row.atMost.size(); ++i) at->atMost[i] += row.atMost[i];
        } else {
            into.insert(at, row);
        }
    }
}

} // namespace tavi
