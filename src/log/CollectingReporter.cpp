/*
 * Forwards every call to the wrapped reporter, first adding the messages of print and infoFailure
 * to the caller's list.
 */
#include "log/CollectingReporter.h"

namespace tavi {

void CollectingReporter::keep(const std::string& line)
{
    // Past MAX_LINES, a line is left out of the list but still passed on.
    if (mLines.size() < MAX_LINES) mLines.push_back(line);
}

void CollectingReporter::info(const std::string& tag, const std::string& message) { mNext.info(tag, message); }

void CollectingReporter::infoFailure(const std::string& tag, const std::string& message)
{
    // Only the message is kept, without its tag.
    keep(message);
    mNext.infoFailure(tag, message);
}

void CollectingReporter::print(const std::string& tag, const std::string& message)
{
    keep(message);
    mNext.print(tag, message);
}

void CollectingReporter::progress(int percent, bool force) { mNext.progress(percent, force); }

void CollectingReporter::sent(int64_t bytes, int64_t total) { mNext.sent(bytes, total); }

void CollectingReporter::debug(const std::string& tag, const std::string& message) { mNext.debug(tag, message); }

void CollectingReporter::record(const JsonRecord& record) { mNext.record(record); }

void CollectingReporter::deviceFound(const std::string& path) { mNext.deviceFound(path); }

void CollectingReporter::parallelDevices() { mNext.parallelDevices(); }

void CollectingReporter::deviceThread(const std::string& path) { mNext.deviceThread(path); }

} // namespace tavi
