#pragma once
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "runner/DeviceDirectory.h"
#include "station/flash/DeviceSource.h"

namespace tavi {

// The devices in download mode that the kernel shows under /dev/bus/usb.
// A look lists paths only; a device is asked for its model and serial
// number once, when it appears (and again every few seconds while it gave
// no answer), so a device being flashed is not disturbed.
class KernelDeviceSource : public DeviceSource {
public:
    std::vector<Device> attached() override;
    std::unique_ptr<DownloadEngine> openEngine(const std::string& path, const FirmwareData& firmware,
                                                       Reporter& reporter) override;

private:
    struct Known {
        Device device;
        bool answered = false;
        std::chrono::steady_clock::time_point lastAsked;
    };

    DeviceDirectory mDirectory;
    std::map<std::string, Known> mKnown;
};

} // namespace tavi
