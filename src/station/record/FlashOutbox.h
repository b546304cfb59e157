#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "station/record/RecordStore.h"
struct sqlite3;

namespace tavi {

// The records of the SQLite journal the line has not taken yet, in the
// order their ends were written.
class FlashOutbox {
public:
    static std::vector<RecordStore::Flash> unforwarded(sqlite3* db, int limit);
    static void markForwarded(sqlite3* db, const std::vector<std::string>& uids);
    static size_t waiting(sqlite3* db);
};

} // namespace tavi
