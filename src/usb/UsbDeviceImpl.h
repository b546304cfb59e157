#pragma once
#include <string>

#include "usb/UsbDevice.h"

// The usbfs implementation of UsbDevice.
class UsbDeviceImpl : public UsbDevice {
public:
    static const std::string TAG;

    explicit UsbDeviceImpl(const std::string& path);
    ~UsbDeviceImpl() override;

    int request(char* data, unsigned int length) override;
    int write(char* data, unsigned int length, unsigned int timeout) override;
    int read(char* data, unsigned int length, unsigned int timeout, bool allowShort) override;
    bool isValid() override { return mInterface >= 0; }
    bool isBrisel() override { return mIsBrisel; }
    bool isSupportedZLP() override { return mSupportZLP; }

private:
    int mFd = -1;
    int mEpOut = -1;
    int mEpIn = -1;
    std::string mPath;
    int mInterface = -1;
    bool mIsBrisel = false;
    bool mSupportZLP = false;
};
