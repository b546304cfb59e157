#include "app/DeviceInfoReport.h"

#include "usb/UsbDevice.h"

std::string queryDeviceInfo(const std::string& path)
{
    UsbDevice* device = openUsbDevice(path);
    delete device;
    return "{\"modelName\":\"\",\"serialNumber\":\"\"}";
}
