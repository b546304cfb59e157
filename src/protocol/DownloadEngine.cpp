#include "protocol/DownloadEngine.h"

#include "log/Log.h"
#include "package/FirmwareRun.h"
#include "protocol/ReadAhead.h"
#include "usb/UsbDevice.h"

const std::string DownloadEngine::TAG = "DownloadEngine";

DownloadEngine::DownloadEngine(const std::string& path, const FirmwareData& firmware)
    : mDevicePath(path), mFirmware(firmware)
{
    mDevice.reset(openUsbDevice(path));
    reportIfUnusable();
}

DownloadEngine::DownloadEngine(std::unique_ptr<UsbDevice> device, const std::string& path, const FirmwareData& firmware)
    : mDevice(std::move(device)), mDevicePath(path), mFirmware(firmware)
{
    reportIfUnusable();
}

FirmwareRun& DownloadEngine::run()
{
    if (!mRun) mRun = std::make_unique<FirmwareRun>(mFirmware);
    return *mRun;
}

// Destroying the device releases its interface and closes it.
DownloadEngine::~DownloadEngine() = default;

void DownloadEngine::reportIfUnusable()
{
    if (mDevice == nullptr || !mDevice->isValid()) {
        Log::infoFailure(mDevicePath, "usb device Fail");
    }
}
