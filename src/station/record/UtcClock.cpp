#include "station/record/UtcClock.h"

#include <ctime>

namespace {

std::string format(const std::tm& parts, const char* pattern)
{
    char text[32];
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

std::string UtcClock::localHourMinute()
{
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    localtime_r(&now, &parts);
    return format(parts, "%H:%M");
}
