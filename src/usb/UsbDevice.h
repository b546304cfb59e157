#pragma once
#include <functional>
#include <memory>
#include <string>

#include "base/Error.h"
#include "base/Expected.h"
#include "log/Reporter.h"

namespace tavi {

// A device in download mode as the protocol sees it: request packets, bulk
// data out and in. UsbDeviceImpl talks to a real device over usbfs.
class UsbDevice {
public:
    // A read that takes this many zero-length transfers in a row without
    // being complete fails: a device must not hold the host in a read by
    // sending nothing forever.
    static constexpr int MAX_EMPTY_TRANSFERS = 8;

    virtual ~UsbDevice() = default;
    // Queues one bulk OUT transfer ending with a zero-length packet when
    // needed; returns length once submitted, -1 on failure.
    virtual int request(char* data, unsigned int length) = 0;
    // Synchronous bulk OUT of exactly length bytes; length or -1.
    virtual int write(char* data, unsigned int length, unsigned int timeout) = 0;
    // The same for one data packet of an image: the same bytes and packets
    // on the bus, in whatever transfers move them best. onWire is called
    // once the packet is on its way and before its end is awaited, so that
    // what the caller does meanwhile (reading the next packet) takes no
    // time from the bus; on a failure it may not be called at all.
    virtual int writeData(char* data, unsigned int length, unsigned int timeout, const std::function<void()>& onWire)
    {
        onWire();
        return write(data, length, timeout);
    }
    int writeData(char* data, unsigned int length, unsigned int timeout)
    {
        return writeData(data, length, timeout, [] {});
    }
    // Synchronous bulk IN of up to length bytes; the count read or -1
    // (also after MAX_EMPTY_TRANSFERS zero-length transfers in a row).
    virtual int read(char* data, unsigned int length, unsigned int timeout, bool allowShort) = 0;
    virtual bool isValid() = 0;
    virtual bool isBrisel() = 0;
    virtual bool isSupportedZLP() { return true; }

    // Why the latest transfer that returned -1 failed: the device stopped
    // answering (ETIMEDOUT), left the bus (ENODEV, ESHUTDOWN) or the host
    // failed it (anything else). A host I/O error without detail when no
    // failure was noted.
    tavi::Error transferError() const;

    // Where the device reports its failed transfers from now on (the
    // reporter must outlive the device, or be replaced before it ends).
    void reportTo(Reporter& reporter) { mReporter = &reporter; }

protected:
    Reporter& reporter() const { return *mReporter; }

    // An implementation notes each failed transfer: what failed and errno.
    void noteFailure(const std::string& what, int error);

private:
    Reporter mNoReporter;
    Reporter* mReporter = &mNoReporter;
    int mFailureErrno = 0;
    std::string mFailureWhat;
};

// The cause an errno of a failed transfer stands for (see transferError).
tavi::Cause transferCause(int error);

// Opens the device node at path; null (after reporting why) when it cannot.
// The device reports to reporter.
UsbDevice* openUsbDevice(const std::string& path, Reporter& reporter);
// The same, returning why it could not: no device there (no_device), a path
// that is not a USB device node (not_usb_device), a node this user may not
// open (access_denied), or a device that is not one in download mode
// (no_device). Reports what openUsbDevice reports. A device without a usable
// interface comes back as one that is not valid (isValid).
tavi::Expected<std::unique_ptr<UsbDevice>> openDevice(const std::string& path, Reporter& reporter);

} // namespace tavi
