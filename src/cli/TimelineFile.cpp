/*
 * Records --timeline data: the timeline's origin is when this object is built. timed() wraps an
 * engine factory to record each opening and give engines the timeline, and the destructor writes
 * the JSON lines out.
 */
#include "cli/TimelineFile.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "protocol/DownloadEngine.h"

namespace tavi {

TimelineFile::TimelineFile() : mTimeline(std::chrono::steady_clock::now()) {}

TimelineFile::~TimelineFile()
{
    if (mPath.empty()) return;
    const std::string lines = mTimeline.jsonLines();
    errno = 0;
    std::FILE* file = std::fopen(mPath.c_str(), "w");
    bool written = file != nullptr && std::fwrite(lines.data(), 1, lines.size(), file) == lines.size();
    // errno is cleared before fopen and read after fwrite, so the message names the first failure;
    // a failing fclose counts only when everything before it succeeded.
    int error = errno;
    if (file != nullptr && std::fclose(file) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) std::fprintf(stderr, "tavi4: cannot write the timeline %s: %s\n", mPath.c_str(), std::strerror(error));
}

EngineFactory TimelineFile::timed(EngineFactory make)
{
    // The lambda keeps this, so the TimelineFile must outlive every factory it returns.
    return [this, make = std::move(make)](const std::string& path, const FirmwareData& firmware, Reporter& reporter) {
        const auto start = std::chrono::steady_clock::now();
        std::unique_ptr<DownloadEngine> engine = make(path, firmware, reporter);
        // The open span is recorded even when make returns no engine.
        mTimeline.span(path, "open", start, std::chrono::steady_clock::now());
        if (engine) engine->recordTimeline(&mTimeline);
        return engine;
    };
}

} // namespace tavi
