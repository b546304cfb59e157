/*
 * Forwards UsbSystem's calls straight to the kernel and hands out one shared instance. The base
 * class's defaults accept any node and identify it by its path; the kernel version checks and
 * identifies nodes with stat.
 */
#include "usb/KernelUsbSystem.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace tavi {

namespace {

// The kernel numbers usbfs device nodes on this character major.
constexpr unsigned int USB_DEVICE_MAJOR = 189;

} // namespace

int UsbSystem::checkDeviceNode(const std::string&)
{
    return 0;
}

std::string UsbSystem::nodeIdentity(const std::string& path)
{
    return path;
}

// A function-local static: built once on first call, with thread-safe initialisation, and shared
// by every caller.
UsbSystem& UsbSystem::kernel()
{
    static KernelUsbSystem system;
    return system;
}

int KernelUsbSystem::open(const std::string& path, int flags)
{
    return ::open(path.c_str(), flags);
}

ssize_t KernelUsbSystem::read(int fd, void* buffer, size_t length)
{
    return ::read(fd, buffer, length);
}

int KernelUsbSystem::ioctl(int fd, unsigned long request, void* argument)
{
    return ::ioctl(fd, request, argument);
}

int KernelUsbSystem::poll(int fd, short events, int timeoutMs)
{
    pollfd entry{fd, events, 0};
    return ::poll(&entry, 1, timeoutMs);
}

int KernelUsbSystem::close(int fd)
{
    return ::close(fd);
}

// names is cleared only when the folder opens; the list includes "." and "..", which callers must
// filter.
bool KernelUsbSystem::listDirectory(const std::string& path, std::vector<std::string>& names)
{
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return false;
    names.clear();
    while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);
    return true;
}

int KernelUsbSystem::checkDeviceNode(const std::string& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return errno;
    // A node that exists but is not a usbfs character device gives ENODEV.
    if (!S_ISCHR(status.st_mode) || major(status.st_rdev) != USB_DEVICE_MAJOR) return ENODEV;
    return 0;
}

// Character devices are identified by major:minor and other files by device and inode, so two
// paths to the same node compare equal. When stat fails, the path itself is the identity.
std::string KernelUsbSystem::nodeIdentity(const std::string& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return path;
    if (S_ISCHR(status.st_mode)) {
        return "char:" + std::to_string(major(status.st_rdev)) + ":" + std::to_string(minor(status.st_rdev));
    }
    return "file:" + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

} // namespace tavi
