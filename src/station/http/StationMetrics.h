#pragma once
#include <string>

#include "base/Expected.h"

namespace tavi {

class DeviceBoard;
class HistoryStore;
class LineForwarder;

// The station's numbers in the Prometheus text format (version 0.0.4),
// read from the board and the journal when asked: flashes by station and
// result, bytes written, a histogram of flash durations, devices by state
// and the records waiting for the line's database.
class StationMetrics {
public:
    // The reason when the journal cannot be counted.
    static tavi::Expected<std::string> text(const DeviceBoard& board, const HistoryStore& journal,
                                            const LineForwarder* forwarder);
    // A label value as the format quotes it.
    static std::string label(const std::string& value);
};

} // namespace tavi
