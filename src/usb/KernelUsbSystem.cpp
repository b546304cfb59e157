#include "usb/KernelUsbSystem.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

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

bool KernelUsbSystem::listDirectory(const std::string& path, std::vector<std::string>& names)
{
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return false;
    names.clear();
    while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);
    return true;
}
