#pragma once
#include <string>

#include "log/RunTimeline.h"
#include "runner/MultiDeviceDriver.h"

namespace tavi {

// With --timeline: times every device's run from the program's start and
// writes the timeline to its file when the run ends, however it ends.
class TimelineFile {
public:
    TimelineFile();
    // Writes the file, if one was named; says on standard error when it
    // cannot be written.
    ~TimelineFile();
    TimelineFile(const TimelineFile&) = delete;
    TimelineFile& operator=(const TimelineFile&) = delete;

    void setPath(const std::string& path) { mPath = path; }
    bool wanted() const { return !mPath.empty(); }
    RunTimeline& timeline() { return mTimeline; }

    // Builds engines through make that time their runs, their opening too.
    EngineFactory timed(EngineFactory make);

private:
    RunTimeline mTimeline;
    std::string mPath;
};

} // namespace tavi
