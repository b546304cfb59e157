#pragma once
#include <cstdint>
#include <string>
#include <vector>
struct sqlite3;

namespace tavi {

// The ended flashes of the SQLite journal counted by station, result and
// the cause's code:
// what /metrics reports. Counted once at open and then only the ends
// written since (the journal numbers its ends in the order they are
// written, column ended), so a scrape costs the same at any size.
class FlashTally {
public:
    struct Row {
        std::string station;
        std::string result;
        std::string code;  // "" for a record written before codes were kept
        std::string release;  // name@version, "" without one
        int64_t count = 0;
        int64_t bytes = 0;
        double seconds = 0;
        std::vector<int64_t> atMost;  // how many took at most each of bounds
    };
    // The bounds /metrics reports its duration histogram at, in seconds.
    static const std::vector<double>& bounds();
    // Counts the flashes whose end was written after the end numbered
    // after (0: all), and moves after to the last one counted.
    static std::vector<Row> count(sqlite3* db, const std::vector<double>& boundsSeconds, int64_t& after);
    // Adds the counts of more to those of into (rows of one station,
    // result, code and release are summed; the order stays by those).
    static void add(std::vector<Row>& into, const std::vector<Row>& more);
};

} // namespace tavi
