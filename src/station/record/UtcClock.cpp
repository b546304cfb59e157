/*
 * Formats the current time as text: UTC to the second or to the millisecond, or local hours and
 * minutes, each through strftime.
 */
#include "station/record/UtcClock.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace tavi {

namespace {

std::string format(const std::tm& parts, const char* pattern)
{
    char text[32];
    // The longest pattern here writes 19 characters, which fits in 32.
    std::strftime(text, sizeof text, pattern, &parts);
    return text;
}

} // namespace

std::string UtcClock::now()
{
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    return format(parts, "%Y-%m-%dT%H:%M:%SZ");
}

std::string UtcClock::stamp()
{
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // Whole seconds and the millisecond suffix come from one ms reading, so they agree with each
    // other.
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char millis[8];
    // ms % 1000 is zero-padded to three digits, e.g. 5 becomes ".005Z".
    std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(ms % 1000));
    return format(parts, "%Y-%m-%dT%H:%M:%S") + millis;
}

std::string UtcClock::localHourMinute()
{
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    localtime_r(&now, &parts);
    return format(parts, "%H:%M");
}

} // namespace tavi
