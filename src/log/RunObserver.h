#pragma once
#include <cstdint>
#include <string>

// Receives what a run on the calling thread reports, in place of standard
// output: a front end that shows runs itself (the station) supplies one
// through Log::setObserver. Called on the run's own thread.
class RunObserver {
public:
    virtual ~RunObserver() = default;

    // A line the run reports (information, or a failure line), as text.
    virtual void line(const std::string& text) = 0;
    // The run's share done, in percent (of a transfer, or of a check).
    virtual void progress(int percent) { (void)percent; }
    // Image bytes the device has taken so far, of total, after each part.
    virtual void sent(int64_t bytes, int64_t total)
    {
        (void)bytes;
        (void)total;
    }
};
