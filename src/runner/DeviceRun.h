#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/Error.h"
#include "runner/MultiDeviceDriver.h"

namespace tavi {

class FirmwareData;
class JsonRecord;
class Reporter;

// How one device's run ended.
struct DeviceRunResult {
    bool success = false;
    // On failure: the step that failed ("open" when the device could not be
    // opened) and the failure lines reported in it, in order.
    std::string step;
    std::vector<std::string> reason;
    // Why it failed: the cause (its code and advice), the detail and the
    // device's own answer where it gave one. Cause Ok on success.
    tavi::Error error;
    // The device's serial number where it is known ("" where not).
    std::string serial;
    // Image bytes the device took, of the run's total.
    int64_t bytesSent = 0;
    int64_t bytesTotal = 0;
    // From opening the device to the end of the run.
    std::chrono::milliseconds duration{0};
    // Each image begun, with its start and end from the start of the run
    // (end -1 when the image was not finished).
    struct Image {
        std::string name;
        int64_t startMs = 0;
        int64_t endMs = -1;
    };
    std::vector<Image> images;

    // "step: reason lines joined by ' | '"; "" on success.
    std::string failureText() const;
    // The stable code of the cause ("ok" on success).
    std::string code() const { return error.code(); }

    // The "result" record of the run for the device at path: success, and
    // on failure the step, the reason lines, the code, advice, detail and
    // the device's answer where it gave one; the serial where it is known.
    JsonRecord record(const std::string& path) const;
};

// A failed result that never reached the device's run (a thread that could
// not start, an exception that escaped the run): step and cause.
DeviceRunResult failedResult(const std::string& step, tavi::Error error);

// The exit status of a run of these devices: 0 when every one succeeded.
int exitStatus(const std::vector<DeviceRunResult>& results);

// The "summary" record of the runs: the count that succeeded and failed,
// and (when any failed) the failures counted by code.
JsonRecord summaryRecord(const std::vector<DeviceRunResult>& results);
// The "summary" record of a run that ended before any device was served (no
// device found, a package refused): nothing succeeded or failed, and the
// run's own cause: its code, advice and detail.
JsonRecord summaryRecord(const tavi::Error& error);

// Serves one device on the calling thread: opens it through makeEngine and
// runs the download (or the reboot into download mode) of firmware, which
// other devices may be running at the same time. Every line, the progress
// and the bytes sent go to reporter, and at the end the device's "result"
// record; the result says how it ended.
// serial: the device's serial number where the caller knows it.
DeviceRunResult runDevice(const std::string& path, const FirmwareData& firmware, bool redownload,
                          const EngineFactory& makeEngine, Reporter& reporter, const std::string& serial = "");

} // namespace tavi
