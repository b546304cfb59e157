#pragma once
#include <functional>
#include <string>

#include "log/Log.h"

// Takes over the calling thread's log for its lifetime: every information
// line, console line and progress report that the library makes on this
// thread arrives as a record and is handed to the given functions instead
// of standard output. Other threads keep their own log. Restores the
// thread's log settings when it ends.
class LogCapture {
public:
    using LineSink = std::function<void(const std::string& line)>;
    using ProgressSink = std::function<void(int percent)>;

    // device names the device the thread's records are about ("" for none).
    LogCapture(const std::string& device, LineSink lines, ProgressSink progress);
    ~LogCapture();

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

private:
    void record(const std::string& json);

    LineSink mLines;
    ProgressSink mProgress;
    Log::Callback mPreviousCallback;
    bool mPreviousRecordMode;
    std::string mPreviousDevice;
};
