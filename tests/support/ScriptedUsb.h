#pragma once
// A scripted usbfs: device nodes with the descriptors, strings and bulk
// answers a test gives them, behind the UsbSystem seam. It keeps URBs the
// way the kernel does (queued until the device takes them, then held until
// reaped) and records what crossed the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <initializer_list>
#include <linux/usbdevice_fs.h>
#include <map>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <vector>

#include "usb/UsbSystem.h"

namespace tavi {

namespace scripted {

using Bytes = std::vector<uint8_t>;

inline Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

inline Bytes deviceDescriptor(uint16_t vendor, uint16_t product, uint8_t iProduct = 2, uint8_t configurations = 1)
{
    return {18, 1, 0x00, 0x02, 0, 0, 0, 64, uint8_t(vendor), uint8_t(vendor >> 8), uint8_t(product),
            uint8_t(product >> 8), 0x00, 0x04, 1, iProduct, 3, configurations};
}

// A configuration descriptor followed by its body, with wTotalLength set.
inline Bytes configuration(uint8_t interfaces, std::initializer_list<Bytes> body)
{
    Bytes rest = join(body);
    const size_t total = 9 + rest.size();
    return join({{9, 2, uint8_t(total), uint8_t(total >> 8), interfaces, 1, 0, 0x80, 250}, rest});
}

inline Bytes interfaceDescriptor(uint8_t number, uint8_t endpoints, uint8_t cls = 0xff, uint8_t sub = 0, uint8_t proto = 0)
{
    return {9, 4, number, 0, endpoints, cls, sub, proto, 0};
}

inline Bytes endpointDescriptor(uint8_t address, uint8_t attributes, uint16_t maxPacket = 512)
{
    return {7, 5, address, attributes, uint8_t(maxPacket), uint8_t(maxPacket >> 8), 0};
}

constexpr uint8_t BULK = 2;
constexpr uint8_t INTERRUPT = 3;

// What a serial gadget presents: an interface association, a CDC control
// interface with its class-specific functional descriptors and one
// interrupt endpoint, then the data interface with bulk IN 0x81 and bulk
// OUT 0x02 (interface 1).
inline Bytes serialGadget(uint16_t vendor, uint16_t product)
{
    return join({deviceDescriptor(vendor, product),
                 configuration(2, {{8, 0x0b, 0, 2, 2, 2, 1, 0},
                                   interfaceDescriptor(0, 1, 2, 2, 1),
                                   {5, 0x24, 0x00, 0x10, 0x01},
                                   {5, 0x24, 0x01, 0x00, 0x01},
                                   {4, 0x24, 0x02, 0x02},
                                   {5, 0x24, 0x06, 0x00, 0x01},
                                   endpointDescriptor(0x83, INTERRUPT, 10),
                                   interfaceDescriptor(1, 2, 0x0a),
                                   endpointDescriptor(0x81, BULK),
                                   endpointDescriptor(0x02, BULK)})});
}

// A vendor-class function: interface 0 with bulk OUT 0x01 and bulk IN 0x82.
inline Bytes vendorFunction(uint16_t vendor, uint16_t product)
{
    return join({deviceDescriptor(vendor, product),
                 configuration(1, {interfaceDescriptor(0, 2), endpointDescriptor(0x01, BULK),
                                   endpointDescriptor(0x82, BULK)})});
}

// One answer of the device on its bulk IN endpoint.
struct InReply {
    std::string bytes;
    int error = 0; // the transfer fails with this errno instead
};

struct BulkCall {
    unsigned int ep;
    unsigned int len;
    unsigned int timeout;
};

struct Device {
    Bytes descriptors;
    int openError = 0;
    int nodeError = 0;             // what a look at the node finds (ENODEV: not a device node)
    int readError = 0;
    Bytes languageTable = {4, 3, 0x09, 0x04};
    uint16_t language = 0x0409;
    std::map<unsigned int, std::u16string> strings;
    bool stringsFail = false;
    int claimError = 0;
    std::deque<InReply> replies;   // when they run out, reads time out
    std::string dvifAnswer;        // queued as a reply to every "DVIF" written, when set
    std::deque<int> outResults;    // per OUT call: count taken, or -errno; empty: take all
    int submitInterruptions = 0;   // EINTR this many times first
    int submitError = 0;
    bool takesUrbs = true;         // the device takes queued URBs at once
    bool takesWhenWaited = false;  // or only once the host waits for one
    // Per URB the device takes: 0 completes it whole, a positive count
    // completes it short, -errno fails it and halts the endpoint (the device
    // takes nothing more). Empty: every URB completes whole.
    std::deque<int> urbResults;
    size_t urbLimit = SIZE_MAX;    // usbfs memory: ENOMEM beyond this many held
    // An URB longer than this is refused with largeUrbError: a kernel whose
    // usbfs takes no larger transfer (EINVAL), or finds no memory for one
    // that large (ENOMEM).
    size_t largestUrb = SIZE_MAX;
    int largeUrbError = EINVAL;
    // Pulled off the bus once it has taken this many URBs: what it had not
    // taken completes with ESHUTDOWN, then every call fails with ENODEV.
    size_t unplugAfterUrbs = SIZE_MAX;
    bool unplugged = false;

    // What happened.
    std::vector<BulkCall> bulkCalls;
    std::string bulkOut;
    std::vector<std::string> urbBytes;       // as the device took them
    std::vector<usbdevfs_urb> urbHeaders;    // as submitted
    int submitCalls = 0;
    int memoryRefusals = 0;                  // submissions refused with ENOMEM
    std::vector<int> refusedSizes;           // lengths of URBs refused as too long
    size_t mostHeld = 0;                     // URBs held by the kernel at once
    size_t mostHeldBytes = 0;                // and their bytes
    int discards = 0;
    std::vector<unsigned int> claimed;
    std::vector<unsigned int> released;
    size_t heldAtRelease = 0;
    int pollTimeouts = 0;
    bool reapWouldHang = false;

    // The kernel's side of the URBs: the kernel copies an OUT URB's bytes
    // when it is submitted, so the copy is what the device takes.
    struct Held {
        usbdevfs_urb* urb;
        std::string bytes;
        int status = 0;
        int actual = 0;
    };
    std::deque<Held> queued;
    std::deque<Held> completed;

    size_t held() const { return queued.size() + completed.size(); }
    size_t heldBytes() const
    {
        size_t n = 0;
        for (const Held& h : queued) n += h.bytes.size();
        for (const Held& h : completed) n += h.bytes.size();
        return n;
    }

    // The device takes the oldest queued URB.
    void takeOne()
    {
        Held h = std::move(queued.front());
        queued.pop_front();
        h.actual = int(h.bytes.size());
        if (!urbResults.empty()) {
            const int result = urbResults.front();
            urbResults.pop_front();
            if (result < 0) {
                h.status = result;
                h.actual = 0;
                takesUrbs = false;
                takesWhenWaited = false;
            } else if (result > 0) {
                h.actual = std::min(result, h.actual);
            }
        }
        urbBytes.push_back(h.bytes.substr(0, size_t(h.actual)));
        completed.push_back(std::move(h));
        if (urbBytes.size() >= unplugAfterUrbs) unplug();
    }

    void unplug()
    {
        unplugged = true;
        takesUrbs = false;
        takesWhenWaited = false;
        for (Held& h : queued) {
            h.status = -ESHUTDOWN;
            completed.push_back(std::move(h));
        }
        queued.clear();
    }
};

class Kernel : public UsbSystem {
public:
    std::map<std::string, Device> devices;
    std::map<std::string, std::vector<std::string>> directories;
    std::map<int, std::string> openFiles;
    int nextFd = 10;

    Device& device(int fd) { return devices.at(openFiles.at(fd)); }

    int open(const std::string& path, int flags) override
    {
        // Device nodes are opened read-write; sysfs files are only read.
        EXPECT_EQ(flags & O_ACCMODE, path.rfind("/sys/", 0) == 0 ? O_RDONLY : O_RDWR) << path;
        auto it = devices.find(resolve(path));
        if (it == devices.end()) return fail(ENOENT);
        if (it->second.openError) return fail(it->second.openError);
        openFiles[nextFd] = it->first;
        return nextFd++;
    }

    ssize_t read(int fd, void* buffer, size_t length) override
    {
        if (!openFiles.count(fd)) return fail(EBADF);
        Device& d = device(fd);
        if (d.readError) return fail(d.readError);
        const size_t n = std::min(length, d.descriptors.size());
        if (n > 0) std::memcpy(buffer, d.descriptors.data(), n);
        return ssize_t(n);
    }

    int close(int fd) override
    {
        if (!openFiles.count(fd)) return fail(EBADF);
        Device& d = device(fd);
        d.queued.clear(); // the kernel frees whatever is left
        d.completed.clear();
        openFiles.erase(fd);
        return 0;
    }

    bool listDirectory(const std::string& path, std::vector<std::string>& names) override
    {
        auto it = directories.find(path);
        if (it == directories.end()) return false;
        names = it->second;
        return true;
    }

    // Links to device nodes: link path to node path.
    std::map<std::string, std::string> links;

    std::string resolve(const std::string& path) const
    {
        auto link = links.find(path);
        return link == links.end() ? path : link->second;
    }

    std::string nodeIdentity(const std::string& path) override { return resolve(path); }

    int checkDeviceNode(const std::string& path) override
    {
        auto it = devices.find(resolve(path));
        if (it == devices.end()) return ENOENT;
        return it->second.nodeError;
    }

    // A node this user may not open: sysfs shows its descriptors and
    // product string.
    void addLockedNode(const std::string& path, const std::string& sysfsFolder, const Bytes& descriptors,
                       const std::string& product)
    {
        devices[path].openError = EACCES;
        devices[sysfsFolder + "/descriptors"].descriptors = descriptors;
        devices[sysfsFolder + "/product"].descriptors = Bytes(product.begin(), product.end());
    }

    int poll(int fd, short events, int) override
    {
        EXPECT_TRUE(events & POLLOUT);
        Device& d = device(fd);
        run(d);
        if (d.completed.empty() && d.takesWhenWaited && !d.queued.empty()) d.takeOne();
        if (!d.completed.empty() || d.unplugged) return 1;
        ++d.pollTimeouts;
        return 0;
    }

    int ioctl(int fd, unsigned long request, void* argument) override
    {
        if (!openFiles.count(fd)) return fail(EBADF);
        Device& d = device(fd);
        run(d);
        if (d.unplugged) return gone(d, request, argument);
        switch (request) {
        case USBDEVFS_CONTROL: return control(d, *static_cast<usbdevfs_ctrltransfer*>(argument));
        case USBDEVFS_BULK: return bulk(d, *static_cast<usbdevfs_bulktransfer*>(argument));
        case USBDEVFS_CLAIMINTERFACE:
            if (d.claimError) return fail(d.claimError);
            d.claimed.push_back(*static_cast<unsigned int*>(argument));
            return 0;
        case USBDEVFS_RELEASEINTERFACE:
            d.released.push_back(*static_cast<unsigned int*>(argument));
            d.heldAtRelease = d.held();
            d.queued.clear();
            d.completed.clear();
            return 0;
        case USBDEVFS_SUBMITURB: return submit(d, static_cast<usbdevfs_urb*>(argument));
        case USBDEVFS_REAPURBNDELAY: return reap(d, static_cast<void**>(argument), false);
        case USBDEVFS_REAPURB: return reap(d, static_cast<void**>(argument), true);
        case USBDEVFS_DISCARDURB: {
            ++d.discards;
            auto it = std::find_if(d.queued.begin(), d.queued.end(),
                                   [&](const Device::Held& h) { return h.urb == argument; });
            if (it == d.queued.end()) return fail(EINVAL);
            it->status = -ECONNRESET;
            d.completed.push_back(std::move(*it));
            d.queued.erase(it);
            return 0;
        }
        default: ADD_FAILURE() << "unexpected ioctl " << request; return fail(EINVAL);
        }
    }

private:
    static int fail(int error)
    {
        errno = error;
        return -1;
    }

    static void run(Device& d)
    {
        while (d.takesUrbs && !d.queued.empty()) d.takeOne();
    }

    // A device pulled off the bus: URBs it gave back can still be reaped
    // (and a release lets go of them); everything else fails.
    static int gone(Device& d, unsigned long request, void* argument)
    {
        switch (request) {
        case USBDEVFS_REAPURBNDELAY:
        case USBDEVFS_REAPURB:
            if (d.completed.empty()) return fail(ENODEV);
            return reap(d, static_cast<void**>(argument), false);
        case USBDEVFS_DISCARDURB: ++d.discards; return fail(EINVAL);
        case USBDEVFS_RELEASEINTERFACE:
            d.released.push_back(*static_cast<unsigned int*>(argument));
            d.heldAtRelease = d.held();
            d.completed.clear();
            return 0;
        default: return fail(ENODEV);
        }
    }

    static int control(Device& d, usbdevfs_ctrltransfer& c)
    {
        EXPECT_EQ(c.bRequestType, 0x80);
        EXPECT_EQ(c.bRequest, 6);
        EXPECT_EQ(c.wValue >> 8, 3);
        EXPECT_EQ(c.timeout, 1000u);
        if (d.stringsFail) return fail(EPIPE);
        Bytes answer;
        const unsigned int index = c.wValue & 0xff;
        if (index == 0) {
            answer = d.languageTable;
        } else {
            auto it = d.strings.find(index);
            if (c.wIndex != d.language || it == d.strings.end()) return fail(EPIPE);
            answer = {uint8_t(2 + 2 * it->second.size()), 3};
            for (char16_t unit : it->second) {
                answer.push_back(uint8_t(unit));
                answer.push_back(uint8_t(unit >> 8));
            }
        }
        const size_t n = std::min<size_t>(answer.size(), c.wLength);
        std::memcpy(c.data, answer.data(), n);
        return int(n);
    }

    static int bulk(Device& d, usbdevfs_bulktransfer& b)
    {
        d.bulkCalls.push_back({b.ep, b.len, b.timeout});
        if (b.ep & 0x80) {
            if (d.replies.empty()) return fail(ETIMEDOUT);
            InReply reply = d.replies.front();
            d.replies.pop_front();
            if (reply.error) return fail(reply.error);
            EXPECT_LE(reply.bytes.size(), b.len) << "the device would overflow the transfer";
            const size_t n = std::min<size_t>(reply.bytes.size(), b.len);
            std::memcpy(b.data, reply.bytes.data(), n);
            return int(n);
        }
        int taken = int(b.len);
        if (!d.outResults.empty()) {
            taken = d.outResults.front();
            d.outResults.pop_front();
            if (taken < 0) return fail(-taken);
        }
        d.bulkOut.append(static_cast<const char*>(b.data), size_t(taken));
        if (!d.dvifAnswer.empty() && std::string(static_cast<const char*>(b.data), size_t(taken)) == "DVIF") {
            d.replies.push_back({d.dvifAnswer});
        }
        return taken;
    }

    static int submit(Device& d, usbdevfs_urb* urb)
    {
        ++d.submitCalls;
        if (d.submitInterruptions > 0) {
            --d.submitInterruptions;
            return fail(EINTR);
        }
        if (d.submitError) return fail(d.submitError);
        if (size_t(urb->buffer_length) > d.largestUrb) {
            d.refusedSizes.push_back(urb->buffer_length);
            return fail(d.largeUrbError);
        }
        if (d.held() >= d.urbLimit) {
            ++d.memoryRefusals;
            return fail(ENOMEM);
        }
        d.urbHeaders.push_back(*urb);
        d.queued.push_back({urb, std::string(static_cast<const char*>(urb->buffer), size_t(urb->buffer_length))});
        d.mostHeld = std::max(d.mostHeld, d.held());
        d.mostHeldBytes = std::max(d.mostHeldBytes, d.heldBytes());
        return 0;
    }

    static int reap(Device& d, void** out, bool wait)
    {
        if (d.completed.empty()) {
            if (!wait) return fail(EAGAIN);
            // The real call would sleep until the device takes a URB, which
            // this one never does.
            d.reapWouldHang = true;
            return fail(ENODEV);
        }
        Device::Held h = std::move(d.completed.front());
        d.completed.pop_front();
        h.urb->status = h.status;
        h.urb->actual_length = h.status == 0 ? h.actual : 0;
        *out = h.urb;
        return 0;
    }
};

} // namespace scripted

} // namespace tavi
