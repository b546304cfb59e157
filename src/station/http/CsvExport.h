#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

#include "station/record/RecordStore.h"
struct MHD_Connection;

namespace tavi {

// The history as CSV, read a page at a time as the client takes it:
// neither the whole export nor the history's lock is held.
class CsvExport {
public:
    // Queues the export of history (with the station column when
    // withStation) on connection.
    static int start(MHD_Connection* connection, const RecordStore& history, const RecordStore::Filter& filter,
                     bool withStation);

private:
    static ssize_t read(void* cls, uint64_t, char* buffer, size_t max);
    static void release(void* cls);

    const RecordStore* mHistory = nullptr;
    RecordStore::Filter mFilter;
    bool mWithStation = false;
    int64_t mBelow = INT64_MAX;
    std::string mPending;
    bool mStarted = false;
};

} // namespace tavi
