#include "station/record/FlashTally.h"

#include "station/record/SqliteStatement.h"

std::vector<FlashTally::Row> FlashTally::count(sqlite3* db, const std::vector<double>& boundsSeconds)
{
    std::string sql = "SELECT station, result, count(*), coalesce(sum(bytes), 0), coalesce(sum(duration_ms), 0)";
    for (size_t i = 0; i < boundsSeconds.size(); ++i)
        sql += ", coalesce(sum(duration_ms <= " + std::to_string(static_cast<int64_t>(boundsSeconds[i] * 1000)) + "), 0)";
    sql += " FROM flashes WHERE result <> 'running' GROUP BY station, result ORDER BY station, result";
    std::vector<Row> tallies;
    SqliteStatement select(db, sql);
    while (select.step()) {
        Row t;
        t.station = select.text(0);
        t.result = select.text(1);
        t.count = select.integer(2);
        t.bytes = select.integer(3);
        t.seconds = static_cast<double>(select.integer(4)) / 1000.0;
        for (size_t i = 0; i < boundsSeconds.size(); ++i) t.atMost.push_back(select.integer(5 + static_cast<int>(i)));
        tallies.push_back(std::move(t));
    }
    return tallies;
}
