#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "runner/MultiDeviceDriver.h"

class FirmwareData;

// How one device's run ended.
struct DeviceRunResult {
    bool success = false;
    // On failure: the step that failed ("open" when the device could not be
    // opened) and the failure lines printed in it, in order.
    std::string step;
    std::vector<std::string> reason;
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
};

// Serves one device on the calling thread: opens it through makeEngine and
// runs the download (or the reboot into download mode) of firmware, which
// other devices may be running at the same time. Every
// line goes out as it always has; the result says how it ended. Emits the
// device's "result" record in record mode. Whatever the thread's log
// observer is set to (Log::setObserver) receives the run's lines and
// progress.
DeviceRunResult runDevice(const std::string& path, const FirmwareData& firmware, bool redownload,
                          const EngineFactory& makeEngine);
