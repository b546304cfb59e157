#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/Error.h"

namespace tavi {

// How one download run (or one reboot into download mode) ended, as the
// run returns it: the caller builds its result from this value and reads
// nothing back from the engine.
struct DownloadOutcome {
    bool success = false;
    // On failure: the step that failed ("" when the device was never
    // usable) and the failure lines reported in it, in order.
    std::string failedStep;
    std::vector<std::string> failureLines;
    // Why it failed: the first failure any step met. Ok on success.
    tavi::Error error;
    // The images the upload began, in order: when each began and (once the
    // device had taken all of it) ended.
    struct ImageSpan {
        std::string name;
        std::chrono::steady_clock::time_point start;
        std::chrono::steady_clock::time_point end;  // start's epoch when unfinished
    };
    std::vector<ImageSpan> images;
    // Image bytes the device took, of the run's total; only when the run
    // got as far as planning its images.
    bool planned = false;
    int64_t bytesSent = 0;
    int64_t bytesTotal = 0;
};

} // namespace tavi
