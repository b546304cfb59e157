/*
 * Sets up and serves one FunctionFS function. The constructor writes descriptors and the interface
 * string to ep0, which makes the kernel create the endpoint files, and then opens ep1 as bulk IN
 * and ep2 as bulk OUT. Bulk reads and writes run on the caller's thread and retry when a signal
 * interrupts them. startEvents hands ep0 to a thread of its own that tracks enable, disable and
 * unbind and stalls control requests. That thread shares only the atomic enabled flag and the
 * callback set before it starts.
 */
#include "FfsFunction.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <endian.h>
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <stdexcept>
#include <unistd.h>

namespace tavi {

namespace {

std::runtime_error sysError(const std::string& what)
{
    // Reads errno when called, so it must be built right after the failing call, before anything
    // else can change errno.
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// The descriptors, in the order the endpoint files are numbered: ep1 is
// bulk IN, ep2 bulk OUT.
struct __attribute__((packed)) SpeedDescriptors {
    usb_interface_descriptor intf;
    usb_endpoint_descriptor_no_audio in;
    usb_endpoint_descriptor_no_audio out;
};

// Packed so the structs match the byte layout ep0 expects, with no padding between descriptors.
struct __attribute__((packed)) Descriptors {
    usb_functionfs_descs_head_v2 header;
    uint32_t fsCount;
    uint32_t hsCount;
    SpeedDescriptors fs;
    SpeedDescriptors hs;
};

SpeedDescriptors speedDescriptors(uint16_t maxPacket)
{
    SpeedDescriptors d{};
    d.intf.bLength = sizeof d.intf;
    d.intf.bDescriptorType = USB_DT_INTERFACE;
    d.intf.bInterfaceNumber = 0;
    d.intf.bNumEndpoints = 2;
    d.intf.bInterfaceClass = USB_CLASS_VENDOR_SPEC;
    // String index 1 is the single interface string the constructor writes after the descriptors.
    d.intf.iInterface = 1;
    d.in.bLength = sizeof d.in;
    d.in.bDescriptorType = USB_DT_ENDPOINT;
    d.in.bEndpointAddress = 1 | USB_DIR_IN;
    d.in.bmAttributes = USB_ENDPOINT_XFER_BULK;
    // maxPacket is 64 at full speed and 512 at high speed, the values the constructor passes.
    d.in.wMaxPacketSize = htole16(maxPacket);
    d.out.bLength = sizeof d.out;
    d.out.bDescriptorType = USB_DT_ENDPOINT;
    d.out.bEndpointAddress = 2 | USB_DIR_OUT;
    d.out.bmAttributes = USB_ENDPOINT_XFER_BULK;
    d.out.wMaxPacketSize = htole16(maxPacket);
    return d;
}

void writeAll(int fd, const void* data, size_t len, const char* what)
{
    ssize_t n = ::write(fd, data, len);
    // Any count other than len, whether short or -1, throws.
    if (n != static_cast<ssize_t>(len)) throw sysError(what);
}

} // namespace

FfsFunction::FfsFunction(const std::string& mountDir, const std::string& interfaceName) : mDir(mountDir)
{
    mEp0 = ::open((mDir + "/ep0").c_str(), O_RDWR);
    if (mEp0 < 0) throw sysError("open " + mDir + "/ep0");

    Descriptors d{};
    d.header.magic = htole32(FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    d.header.length = htole32(sizeof d);
    d.header.flags = htole32(FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC);
    // Three descriptors per speed: the interface and its two endpoints.
    d.fsCount = htole32(3);
    d.hsCount = htole32(3);
    d.fs = speedDescriptors(64);
    d.hs = speedDescriptors(512);
    // Descriptors must reach ep0 before the strings, and functionfs creates ep1 and ep2 only after
    // both, so the endpoint opens come last.
    writeAll(mEp0, &d, sizeof d, "write descriptors");

    std::string strings;
    usb_functionfs_strings_head head{};
    const uint16_t lang = htole16(0x0409);
    // For the name "download": a 16-byte head, a 2-byte language code, 8 characters and the NUL,
    // 27 bytes in all.
    const size_t length = sizeof head + sizeof lang + interfaceName.size() + 1;
    head.magic = htole32(FUNCTIONFS_STRINGS_MAGIC);
    head.length = htole32(static_cast<uint32_t>(length));
    head.str_count = htole32(1);
    head.lang_count = htole32(1);
    strings.append(reinterpret_cast<const char*>(&head), sizeof head);
    strings.append(reinterpret_cast<const char*>(&lang), sizeof lang);
    strings.append(interfaceName.c_str(), interfaceName.size() + 1);
    writeAll(mEp0, strings.data(), strings.size(), "write strings");

    mEpIn = ::open((mDir + "/ep1").c_str(), O_RDWR);
    if (mEpIn < 0) throw sysError("open " + mDir + "/ep1");
    mEpOut = ::open((mDir + "/ep2").c_str(), O_RDWR);
    if (mEpOut < 0) throw sysError("open " + mDir + "/ep2");
}

FfsFunction::~FfsFunction()
{
    // The event thread usually sits blocked in a read of ep0, so joining it could wait forever; it
    // is detached instead.
    if (mEvents.joinable()) mEvents.detach();
    if (mEpOut >= 0) ::close(mEpOut);
    if (mEpIn >= 0) ::close(mEpIn);
    // ep0 stays with the event thread if it runs; the process ends anyway.
}

ssize_t FfsFunction::readOut(void* data, size_t len)
{
    for (;;) {
        ssize_t n = ::read(mEpOut, data, len);
        // A signal during the read is retried; 0 means the host sent a zero-length packet.
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

bool FfsFunction::readOutExactly(void* data, size_t len)
{
    auto* p = static_cast<char*>(data);
    size_t done = 0;
    while (done < len) {
        ssize_t n = readOut(p + done, len - done);
        // Returns false on the first error; bytes already read stay in data.
        if (n < 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool FfsFunction::writeIn(const void* data, size_t len)
{
    for (;;) {
        ssize_t n = ::write(mEpIn, data, len);
        if (n < 0 && errno == EINTR) continue;
        // True only when every byte went out; for len 0 a result of 0 counts as the zero-length
        // packet sent.
        return n == static_cast<ssize_t>(len);
    }
}

void FfsFunction::startEvents(void (*onUnbind)())
{
    mOnUnbind = onUnbind;
    // mOnUnbind is set before the thread starts, so the thread sees it.
    mEvents = std::thread([this] { eventLoop(); });
}

void FfsFunction::eventLoop()
{
    usb_functionfs_event events[8];
    for (;;) {
        ssize_t n = ::read(mEp0, events, sizeof events);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Any other read error ends the thread; mEnabled keeps its last value.
            return;
        }
        // One read can return several events; a trailing partial event would be dropped by the
        // integer division.
        for (size_t i = 0; i < static_cast<size_t>(n) / sizeof events[0]; ++i) {
            switch (events[i].type) {
            case FUNCTIONFS_ENABLE:
                // Written here and read by enabled() from other threads, hence the atomic.
                mEnabled = true;
                break;
            case FUNCTIONFS_DISABLE:
                mEnabled = false;
                break;
            case FUNCTIONFS_UNBIND:
                mEnabled = false;
                // The callback runs on the event thread, not on the thread doing bulk transfers.
                if (mOnUnbind) mOnUnbind();
                break;
            case FUNCTIONFS_SETUP:
                // The interface has no class or vendor requests: stall them
                // by moving data the wrong way.
                if (events[i].u.setup.bRequestType & USB_DIR_IN) {
                    char dummy;
                    (void)!::read(mEp0, &dummy, 0);
                } else {
                    (void)!::write(mEp0, nullptr, 0);
                }
                break;
            // Other events, such as bind, suspend and resume, change nothing.
            default:
                break;
            }
        }
    }
}

} // namespace tavi
