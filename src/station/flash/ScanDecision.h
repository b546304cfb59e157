#pragma once
#include <string>
#include <vector>

#include "station/flash/DeviceBoard.h"

namespace tavi {

class WorkOrder;

// What a scanned code means on the bench as it is now: the serial of a
// device attached here (flash it), a work order (the station's pattern),
// or neither (a message that names what was read and what is expected).
// Decided from the board's rows in memory alone.
class ScanDecision {
public:
    enum class Kind { Flash, WorkOrder, Unknown };

    // Longer than this is no serial or work order of ours.
    static constexpr size_t MAX_LENGTH = 128;

    Kind kind = Kind::Unknown;
    std::string code;     // what was scanned, without surrounding blanks
    std::string path;     // Flash: the device's path
    std::string port;     // Flash: its physical port, "" when unknown
    std::string message;  // Unknown: what is wrong; else what happens

    static ScanDecision decide(const std::string& scanned, const std::vector<DeviceBoard::Row>& rows,
                               const WorkOrder& workOrder);
};

} // namespace tavi
