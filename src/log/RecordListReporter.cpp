/*
 * Turns each info, print and progress call into the same record string that Log::lineRecord gives
 * record mode, under this reporter's device path. Each record is appended to the caller's list,
 * which must outlive the reporter.
 */
#include "log/RecordListReporter.h"

#include "log/JsonRecord.h"
#include "log/Log.h"

namespace tavi {

void RecordListReporter::info(const std::string& tag, const std::string& message)
{
    mRecords.push_back(Log::lineRecord("info", mPath, tag).text("value", message).str());
}

void RecordListReporter::print(const std::string& tag, const std::string& message)
{
    mRecords.push_back(Log::lineRecord("message", mPath, tag).text("value", message).str());
}

void RecordListReporter::progress(int percent, bool)
{
    mRecords.push_back(Log::lineRecord("progress", mPath, "").number("value", percent).str());
}

} // namespace tavi
