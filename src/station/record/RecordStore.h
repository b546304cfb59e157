#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/Expected.h"

namespace tavi {

// Where the station's flash records can be read: the local journal (one
// station's SQLite file) or the line's shared database (every station's
// records). Both answer the same questions with the same rows.
class RecordStore {
public:
    struct Package {
        std::string slot;    // BL, AP, CP, CSC, UMS
        std::string name;    // file name in the firmware directory
        std::string sha256;  // digest of the file as verified
    };

    struct Flash {
        // The row's number in the store it was read from (a page key for
        // that store only; uid is the record's name everywhere).
        int64_t id = 0;
        std::string uid;      // unique across every station and database
        std::string station;  // the name of the station that flashed
        std::string started;  // UTC, ISO 8601
        std::string serial;
        std::string model;
        std::string path;
        std::vector<Package> packages;
        std::string result;   // running, done, failed, interrupted
        std::string failure;  // the failure line, empty when done
        // Why it failed: the cause's stable code ("" when done, or for a
        // record written before codes were kept), the detail and the
        // device's own answer where it gave one. The advice follows from
        // the code (RecordCodec::advice).
        std::string code;
        std::string detail;
        std::string answer;
        int64_t durationMs = 0;
        int64_t bytes = 0;  // image bytes sent to the device
        std::string release;    // name@version flashed, "" without a release
        std::string workOrder;  // "" without one
        // False while the end of this flash (result, failure, duration as
        // shown) is known but not yet written to the database.
        bool recorded = true;
    };

    // Which flashes to show. Times compare as the ISO 8601 text of the
    // start ("2026-12-13T10:42" keeps flashes from then on).
    struct Filter {
        std::string serial;       // contained in the serial ("" any)
        bool exactSerial = false; // serial must match as a whole
        std::string station;      // exactly this station ("" any)
        std::string result;       // exactly this result ("" any)
        std::string from;         // started at or after ("" no bound)
        std::string to;           // started before ("" no bound)
        std::string release;      // exactly this release, name@version ("" any)
        std::string workOrder;    // exactly this work order ("" any)
        int limit = 1000;
    };

    virtual ~RecordStore() = default;

    // The flashes that pass filter, newest first; the reason when the
    // store cannot be read (record_unusable, line_unreachable).
    virtual tavi::Expected<std::vector<Flash>> list(const Filter& filter) const = 0;
    // The CSV lines of the flashes that pass filter and are older than
    // below (start with INT64_MAX), a page at a time; below moves to the
    // last one; "" when there are no more.
    virtual tavi::Expected<std::string> csvPage(const Filter& filter, int64_t& below) const = 0;
};

} // namespace tavi
