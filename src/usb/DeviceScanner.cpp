#include "usb/DeviceScanner.h"

#include <cstdio>
#include <fcntl.h>

#include "TaviConfig.h"
#include "usb/StringDescriptor.h"
#include "usb/UsbSystem.h"

namespace {

const std::string kUsbRoot = "/dev/bus/usb";
// Devices in upload mode carry this in their product string.
const std::string kUploadMarker = "_UPLOAD";

bool isNumber(const std::string& name)
{
    if (name.empty()) return false;
    for (char c : name) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Whether the node at path is a supported device in download mode.
bool isDownloadDevice(UsbSystem& system, const std::string& path)
{
    const int fd = system.open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char data[1024];
    const ssize_t count = system.read(fd, data, sizeof data);
    bool accepted = count > 17 && data[0] == 18 && data[1] == 1 &&
                    (data[8] | (data[9] << 8)) == VENDOR_ID && (data[10] | (data[11] << 8)) == DOWNLOAD_PRODUCT_ID;
    if (accepted) {
        // A device that does not answer the string request counts as one in
        // download mode.
        accepted = readStringDescriptor(system, fd, data[15]).find(kUploadMarker) == std::string::npos;
    }
    system.close(fd);
    return accepted;
}

} // namespace

std::vector<std::string> scanDevices()
{
    return scanDevices(UsbSystem::kernel());
}

std::vector<std::string> scanDevices(UsbSystem& system)
{
    std::vector<std::string> found;
    std::vector<std::string> buses;
    if (!system.listDirectory(kUsbRoot, buses)) return found;
    for (const std::string& bus : buses) {
        if (!isNumber(bus)) continue;
        const std::string busPath = kUsbRoot + "/" + bus;
        std::vector<std::string> nodes;
        if (!system.listDirectory(busPath, nodes)) continue;
        for (const std::string& node : nodes) {
            if (!isNumber(node)) continue;
            const std::string path = busPath + "/" + node;
            if (!isDownloadDevice(system, path)) continue;
            const std::string line = path + "\n";
            std::fwrite(line.data(), 1, line.size(), stdout);
            found.push_back(path);
        }
    }
    return found;
}
