#include "usb/DeviceScanner.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>

#include "TaviConfig.h"
#include "log/Reporter.h"
#include "base/ByteOrder.h"
#include "usb/StringDescriptor.h"
#include "usb/UsbSystem.h"

namespace tavi {

namespace {

const std::string USB_ROOT = "/dev/bus/usb";
// Devices in upload mode carry this in their product string.
const std::string UPLOAD_MARKER = "_UPLOAD";
// The kernel numbers usbfs nodes on this character major, 128 per bus.
constexpr int USB_DEVICE_MAJOR = 189;

bool isNumber(const std::string& name)
{
    if (name.empty()) return false;
    for (char c : name) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool describesDownloadDevice(const unsigned char* data, ssize_t count)
{
    return count > 17 && data[0] == 18 && data[1] == 1 && ByteOrder::loadLittle16(data + 8) == VENDOR_ID &&
           ByteOrder::loadLittle16(data + 10) == DOWNLOAD_PRODUCT_ID;
}

// Reads at most length bytes of a small file; -1 when it cannot be read.
ssize_t readSmallFile(UsbSystem& system, const std::string& path, void* buffer, size_t length)
{
    const int fd = system.open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const ssize_t count = system.read(fd, buffer, length);
    system.close(fd);
    return count;
}

// A node this user may not open: sysfs, readable by everyone, holds the
// same descriptors and the product string.
bool isDownloadDeviceBySysfs(UsbSystem& system, const std::string& path)
{
    const std::string folder = sysfsFolderOf(path);
    if (folder.empty()) return false;
    unsigned char data[1024];
    if (!describesDownloadDevice(data, readSmallFile(system, folder + "/descriptors", data, sizeof data))) return false;
    char product[256];
    const ssize_t length = readSmallFile(system, folder + "/product", product, sizeof product);
    if (length <= 0) return true;
    return std::string(product, static_cast<size_t>(length)).find(UPLOAD_MARKER) == std::string::npos;
}

// Whether the node at path is a supported device in download mode; fills
// openError when it is one that cannot be opened.
bool isDownloadDevice(UsbSystem& system, const std::string& path, int& openError)
{
    openError = 0;
    errno = 0;
    const int fd = system.open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error != EACCES && error != EPERM) return false;
        if (!isDownloadDeviceBySysfs(system, path)) return false;
        openError = error;
        return true;
    }
    unsigned char data[1024];
    bool accepted = describesDownloadDevice(data, system.read(fd, data, sizeof data));
    if (accepted) {
        // A device that does not answer the string request counts as one in
        // download mode.
        accepted = readStringDescriptor(system, fd, data[15]).find(UPLOAD_MARKER) == std::string::npos;
    }
    system.close(fd);
    return accepted;
}

} // namespace

std::string sysfsFolderOf(const std::string& path)
{
    const std::string prefix = USB_ROOT + "/";
    if (path.compare(0, prefix.size(), prefix) != 0) return "";
    const size_t slash = path.find('/', prefix.size());
    if (slash == std::string::npos) return "";
    const std::string bus = path.substr(prefix.size(), slash - prefix.size());
    const std::string node = path.substr(slash + 1);
    if (!isNumber(bus) || !isNumber(node) || bus.size() > 3 || node.size() > 3) return "";
    const int busNumber = std::stoi(bus);
    const int nodeNumber = std::stoi(node);
    if (busNumber < 1 || nodeNumber < 1 || nodeNumber > 128) return "";
    const int minor = (busNumber - 1) * 128 + (nodeNumber - 1);
    return "/sys/dev/char/" + std::to_string(USB_DEVICE_MAJOR) + ":" + std::to_string(minor);
}

std::vector<FoundDevice> findDownloadDevices(UsbSystem& system)
{
    std::vector<FoundDevice> found;
    std::vector<std::string> buses;
    if (!system.listDirectory(USB_ROOT, buses)) return found;
    for (const std::string& bus : buses) {
        if (!isNumber(bus)) continue;
        const std::string busPath = USB_ROOT + "/" + bus;
        std::vector<std::string> nodes;
        if (!system.listDirectory(busPath, nodes)) continue;
        for (const std::string& node : nodes) {
            if (!isNumber(node)) continue;
            const std::string path = busPath + "/" + node;
            int openError = 0;
            if (isDownloadDevice(system, path, openError)) found.push_back({path, openError});
        }
    }
    return found;
}

std::vector<std::string> scanDevices(Reporter& reporter)
{
    return scanDevices(UsbSystem::kernel(), reporter);
}

std::vector<std::string> scanDevices(UsbSystem& system, Reporter& reporter)
{
    std::vector<std::string> usable;
    for (const FoundDevice& device : findDownloadDevices(system)) {
        if (device.openError != 0) continue;
        reporter.deviceFound(device.path);
        usable.push_back(device.path);
    }
    return usable;
}

} // namespace tavi
