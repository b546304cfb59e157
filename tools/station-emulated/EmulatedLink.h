#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "emulator/DownloadModeDevice.h"
#include "emulator/EmulatedUsbDevice.h"
#include "usb/UsbDevice.h"

namespace tavi {

// One emulated device in download mode as a UsbDevice that owns its model,
// takes as long as a USB link (perTransfer for every transfer, perMiB for
// each MiB of OUT data), and fails every transfer once its device is
// pulled out (the shared flag), as a device node does.
class EmulatedLink : public UsbDevice {
public:
    EmulatedLink(std::unique_ptr<DownloadModeDevice> model, std::shared_ptr<std::atomic<bool>> unplugged,
                 std::string path, std::chrono::microseconds perTransfer, std::chrono::microseconds perMiB);

    int request(char* data, unsigned int length) override;
    int write(char* data, unsigned int length, unsigned int timeout) override;
    int read(char* data, unsigned int length, unsigned int timeout, bool allowShort) override;
    bool isValid() override { return true; }
    bool isBrisel() override { return mTransport.isBrisel(); }
    bool isSupportedZLP() override { return mTransport.isSupportedZLP(); }

private:
    // False (after saying so) once the device is gone.
    bool pace(unsigned int length, const char* what);
    // result, after noting the device's failure when it is -1.
    int passed(int result);

    std::unique_ptr<DownloadModeDevice> mModel;
    EmulatedUsbDevice mTransport;
    std::shared_ptr<std::atomic<bool>> mUnplugged;
    std::string mPath;
    std::chrono::microseconds mPerTransfer;
    std::chrono::microseconds mPerMiB;
    bool mGoneReported = false;
};

} // namespace tavi
