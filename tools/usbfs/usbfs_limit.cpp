// tavi-usbfs-limit.so: put in front of a program with LD_PRELOAD, it stands
// between the program and the kernel's usbfs, for the system tests.
//
//   TAVI_USBFS_LARGEST=N   bulk OUT transfers longer than N bytes (URBs and
//                          synchronous calls) fail with EINVAL without
//                          reaching the kernel, as on a kernel whose usbfs
//                          takes no larger transfer (older ones stop at
//                          16 KiB)
//   TAVI_USBFS_LOG=FILE    one line per bulk OUT URB submitted:
//                          "urb LENGTH ok" or "urb LENGTH refused ERRNO"
//
// Every other call goes to the C library as it is.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using IoctlFunction = int (*)(int, unsigned long, ...);

IoctlFunction realIoctl()
{
    static IoctlFunction next = reinterpret_cast<IoctlFunction>(dlsym(RTLD_NEXT, "ioctl"));
    return next;
}

size_t largest()
{
    static const size_t value = [] {
        const char* text = std::getenv("TAVI_USBFS_LARGEST");
        return text && *text ? static_cast<size_t>(std::strtoull(text, nullptr, 10)) : SIZE_MAX;
    }();
    return value;
}

void note(const std::string& line)
{
    static const int fd = [] {
        const char* path = std::getenv("TAVI_USBFS_LOG");
        return path && *path ? ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
    }();
    if (fd < 0) return;
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
}

} // namespace

extern "C" int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);

    if (request == USBDEVFS_SUBMITURB) {
        const auto* urb = static_cast<const usbdevfs_urb*>(argument);
        const bool out = urb->type == USBDEVFS_URB_TYPE_BULK && (urb->endpoint & 0x80) == 0;
        if (out) {
            const std::string length = std::to_string(urb->buffer_length);
            if (static_cast<size_t>(urb->buffer_length) > largest()) {
                note("urb " + length + " refused " + std::to_string(EINVAL));
                errno = EINVAL;
                return -1;
            }
            const int result = realIoctl()(fd, request, argument);
            const int error = errno;
            note("urb " + length + (result == 0 ? " ok" : " refused " + std::to_string(error)));
            errno = error;
            return result;
        }
    } else if (request == USBDEVFS_BULK) {
        const auto* bulk = static_cast<const usbdevfs_bulktransfer*>(argument);
        if ((bulk->ep & 0x80) == 0 && bulk->len > largest()) {
            errno = EINVAL;
            return -1;
        }
    }
    return realIoctl()(fd, request, argument);
}
