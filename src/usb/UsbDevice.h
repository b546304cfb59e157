#pragma once
#include <string>

// A device in download mode as the protocol sees it: request packets, bulk
// data out and in. UsbDeviceImpl talks to a real device over usbfs.
class UsbDevice {
public:
    // A read that takes this many zero-length transfers in a row without
    // being complete fails: a device must not hold the host in a read by
    // sending nothing forever.
    static constexpr int kMaxEmptyTransfers = 8;

    virtual ~UsbDevice() = default;
    // Queues one bulk OUT transfer ending with a zero-length packet when
    // needed; returns length once submitted, -1 on failure.
    virtual int request(char* data, unsigned int length) = 0;
    // Synchronous bulk OUT of exactly length bytes; length or -1.
    virtual int write(char* data, unsigned int length, unsigned int timeout) = 0;
    // The same for one data packet of an image: the same bytes and packets
    // on the bus, in whatever transfers move them best.
    virtual int writeData(char* data, unsigned int length, unsigned int timeout) { return write(data, length, timeout); }
    // Synchronous bulk IN of up to length bytes; the count read or -1
    // (also after kMaxEmptyTransfers zero-length transfers in a row).
    virtual int read(char* data, unsigned int length, unsigned int timeout, bool allowShort) = 0;
    virtual bool isValid() = 0;
    virtual bool isBrisel() = 0;
    virtual bool isSupportedZLP() { return true; }
};

// Opens the device node at path; null (after printing why) when it cannot.
UsbDevice* openUsbDevice(const std::string& path);
