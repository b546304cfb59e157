/*
 * Declares the UsbSystem that makes each call straight to the kernel, overriding the node checks
 * that the base class leaves as pass-throughs.
 */
#pragma once
#include "usb/UsbSystem.h"

namespace tavi {

// UsbSystem that calls the kernel straight through.
class KernelUsbSystem : public UsbSystem {
public:
    int open(const std::string& path, int flags) override;
    ssize_t read(int fd, void* buffer, size_t length) override;
    int ioctl(int fd, unsigned long request, void* argument) override;
    int poll(int fd, short events, int timeoutMs) override;
    int close(int fd) override;
    bool listDirectory(const std::string& path, std::vector<std::string>& names) override;
    // Gives 0, errno from stat, or ENODEV.
    int checkDeviceNode(const std::string& path) override;
    std::string nodeIdentity(const std::string& path) override;
};

} // namespace tavi
