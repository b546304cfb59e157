#include "protocol/DownloadEngine.h"

#include "log/Log.h"
#include "usb/UsbDevice.h"

const std::string DownloadEngine::TAG = "DownloadEngine";

DownloadEngine::DownloadEngine(const std::string& path, FirmwareData* firmware)
    : mDevicePath(path), mFirmware(firmware)
{
    mDevice = openUsbDevice(path);
    if (mDevice == nullptr || !mDevice->isValid()) {
        Log::info(mDevicePath, "usb device Fail");
    }
}

DownloadEngine::~DownloadEngine()
{
    delete mDevice;
}

bool runDownload(DownloadEngine* engine)
{
    return engine->mDevice != nullptr && false;
}

bool runRedownload(DownloadEngine* engine)
{
    return engine->mDevice != nullptr && false;
}
