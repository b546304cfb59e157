#pragma once
// Resets the log modes around a test and collects what reaches the
// calling thread's callback.
#include <string>
#include <vector>

#include "log/Log.h"

namespace tavi {

struct LogModes {
    LogModes()
    {
        Log::setMultiDeviceMode(false);
        Log::setInteractiveMode(true);
        Log::set_callback(nullptr);
        Log::setRecordMode(false);
        Log::setDevice("");
        Log::setProgressLines(false);
    }
    ~LogModes()
    {
        Log::setMultiDeviceMode(false);
        Log::setInteractiveMode(true);
        Log::set_callback(nullptr);
        Log::setRecordMode(false);
        Log::setDevice("");
        Log::setProgressLines(false);
    }
};

struct RecordCollector {
    std::vector<std::string> records;
    RecordCollector()
    {
        Log::set_callback([this](const std::string& r) { records.push_back(r); });
    }
    ~RecordCollector() { Log::set_callback(nullptr); }
};

} // namespace tavi
