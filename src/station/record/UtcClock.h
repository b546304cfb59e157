#pragma once
#include <string>

namespace tavi {

// The station's clock as its records and notices write it.
class UtcClock {
public:
    // Now in UTC, ISO 8601 to the second ("2026-01-31T12:00:00Z").
    static std::string now();
    // Now in UTC to the millisecond ("2026-01-31T12:00:00.250Z"): what a
    // line of a flash's log is stamped with.
    static std::string stamp();
    // Now on the local clock, hours and minutes ("12:00").
    static std::string localHourMinute();
};

} // namespace tavi
