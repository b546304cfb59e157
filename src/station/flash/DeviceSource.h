#pragma once
#include <memory>
#include <string>
#include <vector>

namespace tavi {

class DownloadEngine;
class FirmwareData;
class Reporter;

// Where the station's devices come from: the kernel's USB devices in
// download mode, or (in tests and the demo) emulated ones.
class DeviceSource {
public:
    struct Device {
        std::string path;
        // False when the device is there but this user may not open it.
        bool accessible = true;
        std::string model;
        std::string serial;
        // Why the device could not be asked or opened; empty when it could.
        std::string note;
        // The physical USB port the device sits in ("1-1.4"); "" when unknown.
        std::string port;
    };

    virtual ~DeviceSource() = default;

    // The devices in download mode attached now. Called from one thread,
    // a few times a second: a source asks each device about itself once,
    // when it appears, not at every call.
    virtual std::vector<Device> attached() = 0;

    // An engine on the device at path for one download run; null when the
    // device cannot be opened (the reason has been logged).
    virtual std::unique_ptr<DownloadEngine> openEngine(const std::string& path, const FirmwareData& firmware,
                                                       Reporter& reporter) = 0;
};

} // namespace tavi
