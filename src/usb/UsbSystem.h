#pragma once
#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

// The handful of system calls the USB layer makes, behind one interface so
// the transport logic can run against a scripted kernel. Every call behaves
// like its POSIX namesake: on failure it returns -1 and leaves the reason in
// errno.
class UsbSystem {
public:
    virtual ~UsbSystem() = default;

    virtual int open(const std::string& path, int flags) = 0;
    virtual ssize_t read(int fd, void* buffer, size_t length) = 0;
    virtual int ioctl(int fd, unsigned long request, void* argument) = 0;
    virtual int poll(int fd, short events, int timeoutMs) = 0;
    virtual int close(int fd) = 0;
    // Names of the entries of a directory in the order the listing returns
    // them ("." and ".." included); false when the directory cannot be opened.
    virtual bool listDirectory(const std::string& path, std::vector<std::string>& names) = 0;

    // The real kernel.
    static UsbSystem& kernel();
};
