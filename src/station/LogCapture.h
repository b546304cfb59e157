#pragma once
#include <functional>
#include <string>

// Takes over the calling thread's log for its lifetime: every information
// line, console line and progress report that the library makes on this
// thread is handed to the given functions instead of standard output.
// Other threads keep their own log. Restores the thread's log when it ends.
class LogCapture {
public:
    using LineSink = std::function<void(const std::string& line)>;
    using ProgressSink = std::function<void(int percent)>;

    LogCapture(LineSink lines, ProgressSink progress);
    ~LogCapture();

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

private:
    void record(const std::string& json);

    LineSink mLines;
    ProgressSink mProgress;
};
