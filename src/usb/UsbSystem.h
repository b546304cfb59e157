#pragma once
#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tavi {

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
    // 0 when path (links followed) is a usbfs device node: a character
    // device of the USB device major. Otherwise an errno value: the one of
    // the failed look-up (ENOENT, EACCES...), or ENODEV for a file of
    // another kind (a FIFO, a terminal, a regular file), which must not be
    // opened or read as a device. Doubles that serve only device nodes may
    // keep this default.
    virtual int checkDeviceNode(const std::string& path);
    // A text that is the same for two paths naming the same device node
    // (a link and its target, two spellings of one path); the path itself
    // when it cannot be looked at.
    virtual std::string nodeIdentity(const std::string& path);

    // The real kernel.
    static UsbSystem& kernel();
};

} // namespace tavi
