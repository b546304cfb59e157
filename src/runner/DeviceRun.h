#pragma once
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
};

// Serves one device on the calling thread: opens it through makeEngine and
// runs the download (or the reboot into download mode) on firmware. Every
// line goes out as it always has; the result says how it ended. Emits the
// device's "result" record in record mode.
DeviceRunResult runDevice(const std::string& path, FirmwareData& firmware, bool redownload,
                          const EngineFactory& makeEngine);
