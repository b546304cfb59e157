#include "station/flash/WorkOrder.h"

WorkOrder::WorkOrder(const std::string& pattern) : mPattern(pattern), mRegex(pattern, std::regex::ECMAScript) {}

bool WorkOrder::checkPattern(const std::string& pattern, std::string& why)
{
    if (pattern.empty()) {
        why = "an empty pattern would take any code as a work order";
        return false;
    }
    try {
        std::regex check(pattern, std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
        why = std::string("not a regular expression: ") + e.what();
        return false;
    }
    return true;
}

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
