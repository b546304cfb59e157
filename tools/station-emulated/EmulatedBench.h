#pragma once
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "station/flash/DeviceSource.h"

namespace tavi {

// A bench of emulated devices in download mode for the station: devices
// are plugged in, pulled out and told to fail while the station runs. Each
// flash gets a fresh device model whose partition table names every image
// of the firmware set, behind a link paced like USB.
class EmulatedBench : public DeviceSource {
public:
    EmulatedBench(std::chrono::microseconds perTransfer, std::chrono::microseconds perMiB);

    // Plugs in a device; returns its path.
    std::string plug(const std::string& serial, const std::string& model);
    // Pulls out the device with this serial (or path); false when none.
    bool unplug(const std::string& serialOrPath);
    // How a failing device fails each flash.
    enum class Fault {
        BreakOff,    // it vanishes after a few MiB (unplugged mid-run)
        Refuse,      // it refuses the first image's size (answers FAIL! (Size))
        Silent,      // it stops answering at the first image
        PitLacks,    // its partition table has none of the set's images
        OtherModel,  // it tells a model no package is made for
    };
    // The fault of a name on the bench's input ("" and "break": BreakOff,
    // "refuse", "silent", "pit", "model"); false for another name.
    static bool faultNamed(const std::string& name, Fault& fault);

    // From now on, flashes of this device fail (by default they break off
    // after a few MiB).
    bool fail(const std::string& serialOrPath, Fault fault = Fault::BreakOff);
    // Flashes of this device work again (after fail).
    bool mend(const std::string& serialOrPath);

    // Every serial the bench has seen, each with whether it is plugged in
    // now: "EMU0000000001 (plugged in), EMU0000000004 (unplugged)".
    std::string known();

    std::vector<Device> attached() override;
    std::unique_ptr<DownloadEngine> openEngine(const std::string& path, const FirmwareData& firmware,
                                                       Reporter& reporter) override;

private:
    struct Slot {
        std::string serial;
        std::string model;
        bool failing = false;
        std::shared_ptr<std::atomic<bool>> unplugged;
        std::string port;  // the emulated physical port
        Fault fault = Fault::BreakOff;  // how it fails, while failing
    };
    std::map<std::string, Slot>::iterator find(const std::string& serialOrPath);

    std::chrono::microseconds mPerTransfer;
    std::chrono::microseconds mPerMiB;
    std::mutex mMutex;
    std::map<std::string, Slot> mDevices;
    int mNextAddress = 2;
    std::map<std::string, std::string> mPorts;  // by serial
};

} // namespace tavi
