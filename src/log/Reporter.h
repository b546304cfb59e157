#pragma once
#include <cstdint>
#include <string>

namespace tavi {

class JsonRecord;

// What a layer below the front ends reports while it works, handed down to
// it by whoever calls it: information lines, the failure lines that say why
// a step failed, progress, image bytes sent and debug lines. The front end
// decides what becomes of them (lines on a console, JSON records, a board
// row); a layer never prints by itself. Every call of this base drops what
// it is given: a plain Reporter is one that keeps nothing.
class Reporter {
public:
    virtual ~Reporter() = default;

    // An information line under tag (the device path, "MAIN", the firmware
    // set's tag).
    virtual void info(const std::string& tag, const std::string& message);
    // An information line that reports a failure: shown as info shows it,
    // and one of the failure lines of the step it happens in.
    virtual void infoFailure(const std::string& tag, const std::string& message);
    // A failure line.
    virtual void print(const std::string& tag, const std::string& message);
    // A failure line ending in a number: message, a space and value.
    void printValue(const std::string& tag, const std::string& message, int value);
    // The share done, in percent; forced for an image transfer, not for a
    // check a front end may leave unshown.
    virtual void progress(int percent, bool force);
    // Image bytes the device has taken so far, of total.
    virtual void sent(int64_t bytes, int64_t total);
    virtual void debug(const std::string& tag, const std::string& message);
    void debug(const std::string& tag, const std::string& message, int value);

    // A structured record of what happened (a device found, a device's
    // result, the summary), for a front end that shows records.
    virtual void record(const JsonRecord& record);
    // A device in download mode the scan found, for a front end that lists
    // what it finds.
    virtual void deviceFound(const std::string& path);
    // Several devices are about to be served at once, one thread each.
    virtual void parallelDevices();
    // The calling thread serves the device at path from now on.
    virtual void deviceThread(const std::string& path);
};

} // namespace tavi
