/*
 * Compiles the station's work-order pattern once and keeps the current work order behind a mutex.
 * checkPattern lets callers reject a bad pattern before the constructor would throw on it.
 */
#include "station/flash/WorkOrder.h"

namespace tavi {

WorkOrder::WorkOrder(const std::string& pattern) : mPattern(pattern), mRegex(pattern, std::regex::ECMAScript) {}

tavi::Status WorkOrder::checkPattern(const std::string& pattern)
{
    if (pattern.empty())
        return tavi::fail(tavi::Cause::BadOption, "an empty pattern would take any code as a work order");
    try {
        std::regex check(pattern, std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
        return tavi::fail(tavi::Cause::BadOption, std::string("not a regular expression: ") + e.what());
    }
    return {};
}

// regex_search matches anywhere in the code, so the pattern needs its own anchors to match whole
// codes only.
bool WorkOrder::looksLike(const std::string& code) const { return !code.empty() && std::regex_search(code, mRegex); }

std::string WorkOrder::current() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mCurrent;
}

void WorkOrder::set(const std::string& code)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mCurrent = code;
}

} // namespace tavi
