/*
 * Hands each report on to Log, except that a found device outside record mode is written straight
 * to standard output.
 */
#include "log/ConsoleReporter.h"

#include <cstdio>

#include "log/JsonRecord.h"
#include "log/Log.h"

namespace tavi {

void ConsoleReporter::info(const std::string& tag, const std::string& message) { Log::info(tag, message); }

// A failure line is shown the same way as an info line.
void ConsoleReporter::infoFailure(const std::string& tag, const std::string& message) { Log::info(tag, message); }

void ConsoleReporter::print(const std::string& tag, const std::string& message) { Log::print(tag, message); }

void ConsoleReporter::progress(int percent, bool force) { Log::progress(percent, force); }

void ConsoleReporter::debug(const std::string& tag, const std::string& message) { Log::debug(tag, message); }

void ConsoleReporter::record(const JsonRecord& record)
{
    if (Log::recordMode()) Log::emit(record);
}

void ConsoleReporter::deviceFound(const std::string& path)
{
    if (Log::recordMode()) {
        Log::emit(JsonRecord("found").text("device", path));
        return;
    }
    const std::string line = path + "\n";
    // Written past Log, so exactly the path and a newline go out.
    std::fwrite(line.data(), 1, line.size(), stdout);
}

void ConsoleReporter::parallelDevices()
{
    Log::setMultiDeviceMode(true);
    // Record mode is read on the thread that calls parallelDevices and kept, so deviceThread can
    // set the same mode on each device thread.
    mRecords = Log::recordMode();
}

void ConsoleReporter::deviceThread(const std::string& path)
{
    Log::setRecordMode(mRecords);
    Log::setDevice(path);
}

} // namespace tavi
