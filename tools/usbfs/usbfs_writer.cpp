// tavi-usbfs-writer: the plainest host-side use of a device through usbfs,
// for the system tests and the upload benchmark.
//
//   tavi-usbfs-writer probe DEVICE
//       prints the device's vendor and product IDs, its product string and
//       its bulk endpoints, claims its interface and releases it again.
//   tavi-usbfs-writer write DEVICE FILE [MODE]
//       pushes FILE to the bulk OUT endpoint (the file read 1 MiB at a
//       time), then waits for the device's 4-byte "DONE"; prints the byte
//       count, the seconds and the MB/s. MODE says how:
//         bulk:SIZE         USBDEVFS_BULK calls of SIZE bytes, one at a time
//                           (the default is bulk:16384)
//         urb:SIZE:DEPTH    USBDEVFS_SUBMITURB transfers of SIZE bytes,
//                           DEPTH of them kept in flight and reaped as they
//                           complete
//         MODE:ack          as MODE, and after every 1 MiB it waits until
//                           the sink's 8-byte acknowledgement arrives (the
//                           sink runs with --ack-every 1048576): the
//                           handshake of the download protocol with nothing
//                           else around it
//   tavi-usbfs-writer hold DEVICE READYFILE
//       claims the interface, creates READYFILE and keeps the claim until
//       it is killed: another program holding the device.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <deque>
#include <poll.h>
#include <linux/usbdevice_fs.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace {

struct Device {
    int fd = -1;
    uint16_t vendor = 0;
    uint16_t product = 0;
    uint8_t iProduct = 0;
    int interface = -1;
    int epIn = -1;
    int epOut = -1;
};

[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "tavi-usbfs-writer: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// Walks the raw descriptors usbfs returns for the first interface that
// has a bulk IN and a bulk OUT endpoint.
Device openDevice(const std::string& path)
{
    Device d;
    d.fd = ::open(path.c_str(), O_RDWR);
    if (d.fd < 0) die("open " + path);
    unsigned char desc[4096];
    ssize_t n = ::read(d.fd, desc, sizeof desc);
    if (n < 18 || desc[1] != 1) die("read descriptors");
    d.vendor = static_cast<uint16_t>(desc[8] | desc[9] << 8);
    d.product = static_cast<uint16_t>(desc[10] | desc[11] << 8);
    d.iProduct = desc[15];
    int currentInterface = -1;
    for (ssize_t pos = 0; pos + 2 <= n && desc[pos] != 0; pos += desc[pos]) {
        const unsigned char* p = desc + pos;
        if (p[1] == 4 && p[0] >= 9) {
            if (d.epIn >= 0 && d.epOut >= 0) break;
            currentInterface = p[2];
            d.epIn = d.epOut = -1;
        } else if (p[1] == 5 && p[0] >= 7 && (p[3] & 3) == 2) {
            if (p[2] & 0x80) d.epIn = p[2];
            else d.epOut = p[2];
        }
    }
    if (d.epIn < 0 || d.epOut < 0) {
        errno = ENODEV;
        die("no interface with bulk IN and OUT on " + path);
    }
    d.interface = currentInterface;
    unsigned int number = static_cast<unsigned int>(d.interface);
    if (::ioctl(d.fd, USBDEVFS_CLAIMINTERFACE, &number) != 0) die("claim interface");
    return d;
}

std::string productString(const Device& d)
{
    unsigned char buf[255] = {};
    usbdevfs_ctrltransfer ct{};
    ct.bRequestType = 0x80;
    ct.bRequest = 6;
    ct.wValue = 0x0300;
    ct.wLength = sizeof buf;
    ct.timeout = 1000;
    ct.data = buf;
    int r = ::ioctl(d.fd, USBDEVFS_CONTROL, &ct);
    if (r < 4) return "";
    ct.wValue = static_cast<uint16_t>(0x0300 | d.iProduct);
    ct.wIndex = static_cast<uint16_t>(buf[2] | buf[3] << 8);
    r = ::ioctl(d.fd, USBDEVFS_CONTROL, &ct);
    std::string s;
    for (int i = 2; i + 1 < r; i += 2) s += static_cast<char>(buf[i]);
    return s;
}

int bulk(const Device& d, int ep, void* data, unsigned int len, unsigned int timeout)
{
    usbdevfs_bulktransfer bt{};
    bt.ep = static_cast<unsigned int>(ep);
    bt.len = len;
    bt.timeout = timeout;
    bt.data = data;
    return ::ioctl(d.fd, USBDEVFS_BULK, &bt);
}

int probe(const std::string& path)
{
    Device d = openDevice(path);
    std::printf("%04x:%04x \"%s\" interface %d in 0x%02x out 0x%02x\n", d.vendor, d.product,
                productString(d).c_str(), d.interface, d.epIn, d.epOut);
    unsigned int number = static_cast<unsigned int>(d.interface);
    if (::ioctl(d.fd, USBDEVFS_RELEASEINTERFACE, &number) != 0) die("release interface");
    ::close(d.fd);
    return 0;
}

struct Mode {
    bool urb = false;
    bool acked = false;
    unsigned int size = 16384;
    unsigned int depth = 1;
};

Mode parseMode(std::string text)
{
    Mode m;
    const std::string ackSuffix = ":ack";
    if (text.size() > ackSuffix.size() && text.compare(text.size() - ackSuffix.size(), ackSuffix.size(), ackSuffix) == 0) {
        m.acked = true;
        text.resize(text.size() - ackSuffix.size());
    }
    unsigned int size = 0, depth = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "bulk:%u%c", &size, &tail) == 1 && size > 0) {
        m.size = size;
    } else if (std::sscanf(text.c_str(), "urb:%u:%u%c", &size, &depth, &tail) == 2 && size > 0 && depth > 0) {
        m.urb = true;
        m.size = size;
        m.depth = depth;
    } else {
        errno = EINVAL;
        die("mode " + text);
    }
    return m;
}

// Bulk OUT transfers kept in flight through usbfs. The kernel copies an
// OUT transfer's bytes when it is submitted, so the caller's buffer is free
// again at once; the URB headers stay here until reaped.
class UrbPipe {
public:
    UrbPipe(const Device& d, unsigned int depth) : mDevice(d), mUrbs(depth) {}

    void send(const char* data, unsigned int len)
    {
        if (mFree.empty() && mBusy < mUrbs.size()) mFree.push_back(&mUrbs[mBusy++]);
        while (mFree.empty()) reapOne();
        usbdevfs_urb* urb = mFree.back();
        mFree.pop_back();
        *urb = usbdevfs_urb{};
        urb->type = USBDEVFS_URB_TYPE_BULK;
        urb->endpoint = static_cast<unsigned char>(mDevice.epOut);
        urb->buffer = const_cast<char*>(data);
        urb->buffer_length = static_cast<int>(len);
        int r;
        do {
            r = ::ioctl(mDevice.fd, USBDEVFS_SUBMITURB, urb);
        } while (r < 0 && errno == EINTR);
        if (r != 0) die("submit urb");
        ++mInFlight;
    }

    void finish()
    {
        while (mInFlight > 0) reapOne();
    }

private:
    void reapOne()
    {
        void* done = nullptr;
        while (::ioctl(mDevice.fd, USBDEVFS_REAPURB, &done) != 0) {
            if (errno != EINTR) die("reap urb");
        }
        auto* urb = static_cast<usbdevfs_urb*>(done);
        if (urb->status != 0 || urb->actual_length != urb->buffer_length) {
            errno = urb->status < 0 ? -urb->status : EIO;
            die("urb");
        }
        --mInFlight;
        mFree.push_back(urb);
    }

    const Device& mDevice;
    std::deque<usbdevfs_urb> mUrbs;
    size_t mBusy = 0; // headers handed out so far
    std::vector<usbdevfs_urb*> mFree;
    size_t mInFlight = 0;
};

int write(const std::string& path, const std::string& file, const std::string& modeText)
{
    const Mode mode = parseMode(modeText);
    Device d = openDevice(path);
    int in = ::open(file.c_str(), O_RDONLY);
    if (in < 0) die("open " + file);
    const size_t READ_SIZE = std::max<size_t>(1 << 20, mode.size);
    std::vector<char> buf(READ_SIZE);
    UrbPipe pipe(d, mode.depth);
    long long total = 0;
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        ssize_t n = 0;
        while (n < static_cast<ssize_t>(READ_SIZE)) {
            ssize_t got = ::read(in, buf.data() + n, READ_SIZE - static_cast<size_t>(n));
            if (got < 0) die("read " + file);
            if (got == 0) break;
            n += got;
        }
        if (n == 0) break;
        for (ssize_t off = 0; off < n;) {
            unsigned int len = static_cast<unsigned int>(std::min<ssize_t>(mode.size, n - off));
            if (mode.urb) {
                pipe.send(buf.data() + off, len);
            } else if (bulk(d, d.epOut, buf.data() + off, len, 60000) != static_cast<int>(len)) {
                die("bulk write");
            }
            off += len;
        }
        total += n;
        if (mode.acked) {
            pipe.finish();
            char ack[64];
            if (bulk(d, d.epIn, ack, sizeof ack, 60000) != 8) die("no acknowledgement from the device");
        }
    }
    pipe.finish();
    char answer[64];
    int r = bulk(d, d.epIn, answer, sizeof answer, 60000);
    if (r != 4 || std::memcmp(answer, "DONE", 4) != 0) die("no DONE from the device");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%lld bytes %.3f s %.1f MB/s\n", total, seconds, static_cast<double>(total) / seconds / 1e6);
    ::close(in);
    ::close(d.fd);
    return 0;
}

int hold(const std::string& path, const std::string& ready)
{
    Device d = openDevice(path);
    std::printf("holding interface %d of %s\n", d.interface, path.c_str());
    std::fflush(stdout);
    int fd = ::open(ready.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) die("create " + ready);
    ::close(fd);
    for (;;) ::pause();
}

} // namespace

int main(int argc, char** argv)
{
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "probe" && argc == 3) return probe(argv[2]);
    if (cmd == "write" && (argc == 4 || argc == 5)) return write(argv[2], argv[3], argc == 5 ? argv[4] : "bulk:16384");
    if (cmd == "hold" && argc == 4) return hold(argv[2], argv[3]);
    std::fprintf(stderr, "usage: tavi-usbfs-writer probe DEVICE | write DEVICE FILE [bulk:SIZE|urb:SIZE:DEPTH] | hold DEVICE READYFILE\n");
    return 2;
}
