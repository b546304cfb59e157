#pragma once
#include "emulator/DownloadModeDevice.h"
#include "usb/UsbDevice.h"

namespace tavi {

// Serves a DownloadModeDevice in-process as a UsbDevice, for fast tests and
// tools. Reads follow the usbfs rules of the real device class: 16 KiB bulk
// calls, each taking one queued IN transfer; a transfer longer than the
// call overflows (-1); a short transfer ends the read only when it comes
// first and at most 64 bytes were asked for (or short reads are allowed);
// nothing queued is a timeout (-1, at once); MAX_EMPTY_TRANSFERS
// zero-length transfers in a row that do not end the read fail it. Writes and requests hand the
// whole transfer to the model in one call. Once the model has disconnected
// every call fails with -1. Each failure is noted as usbfs would give it
// (ETIMEDOUT: nothing queued; ENODEV: disconnected). Prints nothing.
//
// The adapter does not own the model; the model must outlive it.
class EmulatedUsbDevice : public UsbDevice {
public:
    explicit EmulatedUsbDevice(DownloadModeDevice& device, bool valid = true);

    int request(char* data, unsigned int length) override;
    int write(char* data, unsigned int length, unsigned int timeout) override;
    int read(char* data, unsigned int length, unsigned int timeout, bool allowShort) override;
    bool isValid() override { return mValid; }
    bool isBrisel() override { return mDevice.config().brisel; }
    bool isSupportedZLP() override { return mDevice.config().supportsZlp; }

private:
    int send(const char* data, unsigned int length);
    // Notes why a transfer failed as usbfs would say it; returns -1.
    int failed(const char* what, int error);

    DownloadModeDevice& mDevice;
    bool mValid;
};

} // namespace tavi
