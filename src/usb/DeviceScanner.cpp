#include "usb/DeviceScanner.h"

std::vector<std::string> scanDevices()
{
    return {};
}
