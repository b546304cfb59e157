#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;

// The ended flashes of the SQLite journal counted by station and result:
// what /metrics reports.
class FlashTally {
public:
    struct Row {
        std::string station;
        std::string result;
        int64_t count = 0;
        int64_t bytes = 0;
        double seconds = 0;
        std::vector<int64_t> atMost;  // how many took at most each of bounds
    };
    static std::vector<Row> count(sqlite3* db, const std::vector<double>& boundsSeconds);
};
