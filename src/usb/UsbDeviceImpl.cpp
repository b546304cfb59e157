#include "usb/UsbDeviceImpl.h"

#include <cerrno>
#include <cstring>

#include "app/TaviException.h"
#include "log/Log.h"

// Placeholder until the usbfs transport lands: every open fails.
const std::string UsbDeviceImpl::TAG = "UsbDeviceImpl";

UsbDeviceImpl::UsbDeviceImpl(const std::string& path) : mPath(path)
{
    throw TaviException(std::strerror(ENODEV));
}

UsbDeviceImpl::~UsbDeviceImpl() = default;

int UsbDeviceImpl::request(char*, unsigned int) { return -1; }
int UsbDeviceImpl::write(char*, unsigned int, unsigned int) { return -1; }
int UsbDeviceImpl::read(char*, unsigned int, unsigned int, bool) { return -1; }

UsbDevice* openUsbDevice(const std::string& path)
{
    try {
        return new UsbDeviceImpl(path);
    } catch (const std::exception& e) {
        Log::print(path, e.what());
        return nullptr;
    }
}
