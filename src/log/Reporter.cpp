/*
 * Default bodies of the reporting interface. Each virtual call does nothing, and the helpers that
 * take extra arguments reduce them to one virtual call, so a subclass overrides only info, print
 * or debug.
 */
#include "log/Reporter.h"

namespace tavi {

void Reporter::info(const std::string&, const std::string&) {}

void Reporter::infoFailure(const std::string& tag, const std::string& message)
{
    info(tag, message);
}

void Reporter::print(const std::string&, const std::string&) {}

void Reporter::printValue(const std::string& tag, const std::string& message, int value)
{
    // Example: printValue("T", "retries", 3) calls the subclass's print("T", "retries 3").
    print(tag, message + " " + std::to_string(value));
}

void Reporter::progress(int, bool) {}

void Reporter::sent(int64_t, int64_t) {}

void Reporter::debug(const std::string&, const std::string&) {}

void Reporter::debug(const std::string& tag, const std::string& message, int value)
{
    debug(tag, message + " " + std::to_string(value));
}

void Reporter::record(const JsonRecord&) {}

void Reporter::deviceFound(const std::string&) {}

void Reporter::parallelDevices() {}

void Reporter::deviceThread(const std::string&) {}

} // namespace tavi
