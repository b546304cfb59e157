#pragma once
#include <string>

#include "usb/UrbQueue.h"
#include "usb/UsbDevice.h"

namespace tavi {

class UsbSystem;

// The usbfs implementation of UsbDevice: opens the device node, checks the
// vendor, finds and claims the bulk interface, and moves bytes with the
// usbfs ioctls.
class UsbDeviceImpl : public UsbDevice {
public:
    static const std::string TAG;
    // Largest count handed to one bulk ioctl.
    static constexpr unsigned int BULK_CHUNK = 16384;
    // Writes of at least this many bytes (image data packets) keep several
    // of their transfers in flight; shorter ones (the handshake, a PIT, the
    // device-information query) go out one synchronous transfer at a time.
    static constexpr unsigned int PIPELINED_FROM = 1048576;
    // Transfer size of image data packets: the host pays per transfer, the
    // device sees the same packets whatever the size (every size here is a
    // whole number of packets of any bulk endpoint). Where the kernel
    // refuses transfers this large, a device comes down step by step to
    // BULK_CHUNK and keeps the size that went through.
    static constexpr unsigned int DATA_CHUNK = 262144;

    // Opens the device node at path; what opening meets, and later each
    // failed transfer, goes to reporter.
    UsbDeviceImpl(const std::string& path, Reporter& reporter);
    // The same on the given system calls (tests script them).
    UsbDeviceImpl(const std::string& path, UsbSystem& system, Reporter& reporter);
    ~UsbDeviceImpl() override;

    UsbDeviceImpl(const UsbDeviceImpl&) = delete;
    UsbDeviceImpl& operator=(const UsbDeviceImpl&) = delete;

    int request(char* data, unsigned int length) override;
    int write(char* data, unsigned int length, unsigned int timeout) override;
    using UsbDevice::writeData;
    int writeData(char* data, unsigned int length, unsigned int timeout, const std::function<void()>& onWire) override;
    int read(char* data, unsigned int length, unsigned int timeout, bool allowShort) override;
    bool isValid() override { return mInterface >= 0; }
    bool isBrisel() override { return mIsBrisel; }
    bool isSupportedZLP() override { return mSupportZLP; }

    int claimInterface(unsigned int number);
    int releaseInterface();
    void checkProductName(unsigned char index);
    // Finds the next descriptor of exactly this length and type at or after
    // pos, lying wholly before end; stores its start in *found and returns
    // the position after it. Throws "Invalid USB Descriptor" when there is
    // none or the data is malformed.
    static unsigned char* getNextDescriptor(unsigned char* pos, unsigned char* end, unsigned char length,
                                            unsigned char type, void** found);

private:
    void open();
    void reportFailure(const std::string& what, int result, unsigned int length, int error);
    // Writes length bytes as transfers of chunk bytes kept in flight.
    int sendPipelined(char* data, unsigned int length, unsigned int& chunk, unsigned int timeout,
                      const std::function<void()>* onWire = nullptr);

    int mFd = -1;
    int mEpOut = -1;
    int mEpIn = -1;
    std::string mPath;
    int mInterface = -1;
    bool mIsBrisel = false;
    bool mSupportZLP = false;
    UsbSystem& mSystem;
    UrbQueue mUrbs;
    unsigned int mDataChunk = DATA_CHUNK;
};

// openUsbDevice on the given system calls.
UsbDevice* openUsbDevice(const std::string& path, UsbSystem& system, Reporter& reporter);
// The same, also leaving in *openError the errno of a node that could not
// be opened (EACCES: no permission; ENODEV: not a USB device node); 0 when
// the node opened, even if the device then proved unusable.
UsbDevice* openUsbDevice(const std::string& path, UsbSystem& system, Reporter& reporter, int* openError);
// openDevice on the given system calls (also leaving the errno of the open
// in *openError, as above).
tavi::Expected<std::unique_ptr<UsbDevice>> openDevice(const std::string& path, UsbSystem& system,
                                                      Reporter& reporter, int* openError = nullptr);
// The cause an errno of opening a device node stands for.
tavi::Cause openCause(int error);

} // namespace tavi
