// The "-i" query (queryDeviceInfo) against a device whose every answer
// comes from the input: its descriptors, its product string, whether
// opening, claiming, the "DVIF" write and the answer's read work, and the
// answer's bytes. The device sits behind the UsbSystem seam, so the real
// usbfs device class (UsbDeviceImpl) does the opening and the transfers.
//
// Input: one byte of switches, then (when they say so) two bytes of
// length and the descriptors, then the bytes of the DVIF answer.
//
// Properties:
// - the line is always valid JSON of exactly the two fields, and their
//   values decode to the MODEL and UN items of the answer the device gave
//   (the last of each, after the answer's first two characters, up to its
//   first NUL), or to nothing when no answer came;
// - the host sends exactly "DVIF" and reads at most 1024 bytes;
// - the device node is closed, and a claimed interface released, on every
//   way out.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <string>
#include <vector>

#include "Console.h"
#include "FuzzSupport.h"
#include "TaviConfig.h"
#include "protocol/DeviceInfoReport.h"
#include "support/JsonString.h"
#include "usb/UsbSystem.h"

using namespace tavi;

namespace {

using Bytes = std::vector<uint8_t>;

const std::string PATH = "/dev/bus/usb/003/002";

enum Switch : uint8_t {
    OPEN_FAILS = 0x01,
    OWN_DESCRIPTORS = 0x02,
    CLAIM_FAILS = 0x04,
    STRINGS_FAIL = 0x08,
    WRITE_FAILS = 0x10,
    READ_FAILS = 0x20,
    BRISEL = 0x40,
};

// A vendor-class function of the supported vendor: interface 0 with bulk
// OUT 0x01 and bulk IN 0x82, the product string at index 2.
Bytes vendorFunction()
{
    const uint8_t vLow = VENDOR_ID & 0xff, vHigh = VENDOR_ID >> 8;
    const uint8_t pLow = DOWNLOAD_PRODUCT_ID & 0xff, pHigh = DOWNLOAD_PRODUCT_ID >> 8;
    return {18, 1, 0x00, 0x02, 0, 0, 0, 64, vLow, vHigh, pLow, pHigh, 0x00, 0x04, 1, 2, 3, 1,
            9, 2, 32, 0, 1, 1, 0, 0x80, 250,
            9, 4, 0, 0, 2, 0xff, 0, 0, 0,
            7, 5, 0x01, 2, 0x00, 0x02, 0,
            7, 5, 0x82, 2, 0x00, 0x02, 0};
}

class FuzzKernel : public UsbSystem {
public:
    uint8_t switches = 0;
    Bytes descriptors;
    Bytes answer;

    // What happened.
    int openFds = 0;
    int claimed = 0;
    int released = 0;
    std::string out;
    int inReads = 0;
    bool answered = false;
    Bytes delivered;

    int open(const std::string&, int) override
    {
        if (switches & OPEN_FAILS) return fail(ENOENT);
        ++openFds;
        return 3;
    }
    ssize_t read(int, void* buffer, size_t length) override
    {
        size_t n = std::min(length, descriptors.size());
        if (n > 0) std::memcpy(buffer, descriptors.data(), n);
        return static_cast<ssize_t>(n);
    }
    int close(int) override
    {
        --openFds;
        return 0;
    }
    int poll(int, short, int) override { return 0; }
    bool listDirectory(const std::string&, std::vector<std::string>&) override { return false; }

    int ioctl(int, unsigned long request, void* argument) override
    {
        switch (request) {
        case USBDEVFS_CLAIMINTERFACE:
            if (switches & CLAIM_FAILS) return fail(EBUSY);
            ++claimed;
            return 0;
        case USBDEVFS_RELEASEINTERFACE: ++released; return 0;
        case USBDEVFS_CONTROL: return control(*static_cast<usbdevfs_ctrltransfer*>(argument));
        case USBDEVFS_BULK: return bulk(*static_cast<usbdevfs_bulktransfer*>(argument));
        default: return fail(EINVAL);  // no URBs are queued by the query
        }
    }

private:
    static int fail(int error)
    {
        errno = error;
        return -1;
    }

    int control(usbdevfs_ctrltransfer& c)
    {
        if (switches & STRINGS_FAIL) return fail(EPIPE);
        Bytes reply;
        if ((c.wValue & 0xff) == 0) {
            reply = {4, 3, 0x09, 0x04};
        } else {
            const std::string product = (switches & BRISEL) ? "Gadget Serial" : "Download";
            reply = {static_cast<uint8_t>(2 + 2 * product.size()), 3};
            for (char ch : product) {
                reply.push_back(static_cast<uint8_t>(ch));
                reply.push_back(0);
            }
        }
        size_t n = std::min<size_t>(reply.size(), c.wLength);
        std::memcpy(c.data, reply.data(), n);
        return static_cast<int>(n);
    }

    int bulk(usbdevfs_bulktransfer& b)
    {
        if ((b.ep & 0x80) == 0) {
            if (switches & WRITE_FAILS) return fail(EPIPE);
            out.append(static_cast<const char*>(b.data), b.len);
            return static_cast<int>(b.len);
        }
        ++inReads;
        FUZZ_CHECK(b.len <= 1024 && b.timeout == 500, "DVIF answer read of another length or timeout");
        if (switches & READ_FAILS) return fail(ETIMEDOUT);
        size_t n = std::min<size_t>(answer.size(), b.len);
        if (n > 0) std::memcpy(b.data, answer.data(), n);
        answered = answered || n > 0;
        delivered.insert(delivered.end(), answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(n));
        answer.erase(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(n));
        return static_cast<int>(n);
    }
};

// The MODEL and UN items of an answer.
void itemsOf(const Bytes& answer, std::string& model, std::string& serial)
{
    std::string text(answer.begin(), answer.end());
    text = text.substr(0, text.find('\0'));
    if (text.size() <= 2) return;
    text = text.substr(2);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(start, end - start);
        const size_t equals = item.find('=');
        if (equals != std::string::npos) {
            if (item.compare(0, equals, "MODEL") == 0 && equals == 5) model = item.substr(equals + 1);
            if (item.compare(0, equals, "UN") == 0 && equals == 2) serial = item.substr(equals + 1);
        }
        start = end + 1;
    }
}

// Splits the line into its two decoded values; false when it is not
// exactly {"modelName":"...","serialNumber":"..."} with valid strings.
bool decodeLine(const std::string& line, std::string& model, std::string& serial)
{
    const std::string head = "{\"modelName\":\"";
    const std::string middle = "\",\"serialNumber\":\"";
    const std::string tail = "\"}";
    if (line.compare(0, head.size(), head) != 0) return false;
    // The first quote that no backslash escapes ends the model.
    size_t at = head.size();
    while (at < line.size() && line[at] != '"') at += line[at] == '\\' ? 2 : 1;
    if (at >= line.size() || line.compare(at, middle.size(), middle) != 0) return false;
    const std::string modelText = line.substr(head.size(), at - head.size());
    const size_t serialAt = at + middle.size();
    if (line.size() < serialAt + tail.size() || line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    const std::string serialText = line.substr(serialAt, line.size() - tail.size() - serialAt);
    return decodeJsonString(modelText, model) && decodeJsonString(serialText, serial);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Reader in(data, size);
    FuzzKernel kernel;
    kernel.switches = in.byte();
    kernel.descriptors = (kernel.switches & OWN_DESCRIPTORS) ? in.bytes(in.u16() % 1025) : vendorFunction();
    kernel.answer = in.rest();

    const std::string line = queryDeviceInfo(PATH, kernel, console());

    std::string model, serial;
    FUZZ_CHECK(decodeLine(line, model, serial), "not the JSON line: " + line);
    std::string expectedModel, expectedSerial;
    if (kernel.answered) itemsOf(kernel.delivered, expectedModel, expectedSerial);
    FUZZ_CHECK(model == expectedModel, "model is not the answer's MODEL item");
    FUZZ_CHECK(serial == expectedSerial, "serial number is not the answer's UN item");

    FUZZ_CHECK(kernel.out.empty() || kernel.out == "DVIF", "the query sent other bytes than DVIF");
    FUZZ_CHECK(kernel.inReads <= 1, "the answer was read more than once");
    FUZZ_CHECK(kernel.openFds == 0, "device node left open");
    FUZZ_CHECK(kernel.released == kernel.claimed, "claimed interface not released");
    return 0;
}
