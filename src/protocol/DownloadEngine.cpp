#include "protocol/DownloadEngine.h"

#include "log/Log.h"
#include "protocol/ReadAhead.h"
#include "usb/UsbDevice.h"

const std::string DownloadEngine::TAG = "DownloadEngine";

DownloadEngine::DownloadEngine(const std::string& path, FirmwareData* firmware)
    : mDevicePath(path), mFirmware(firmware)
{
    mDevice = openUsbDevice(path);
    reportIfUnusable();
}

DownloadEngine::DownloadEngine(UsbDevice* device, const std::string& path, FirmwareData* firmware)
    : mDevice(device), mDevicePath(path), mFirmware(firmware)
{
    reportIfUnusable();
}

DownloadEngine::~DownloadEngine()
{
    delete mDevice;
}

void DownloadEngine::reportIfUnusable()
{
    if (mDevice == nullptr || !mDevice->isValid()) {
        Log::infoFailure(mDevicePath, "usb device Fail");
    }
}
