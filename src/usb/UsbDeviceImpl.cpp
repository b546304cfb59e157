/*
 * Opens a usbfs device node and moves bulk data over it. Opening checks the node, reads the raw
 * descriptors, checks the vendor, claims the first interface with more than one endpoint and reads
 * the product string, closing the descriptor on any failure. Short writes and all reads are
 * synchronous bulk ioctls of at most BULK_CHUNK bytes; request packets, large writes and image
 * data packets go through the UrbQueue. Each failed transfer is reported and noted for
 * transferError.
 */
#include "usb/UsbDeviceImpl.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include "TaviConfig.h"
#include "base/ByteOrder.h"
#include "base/TaviException.h"
#include "usb/StringDescriptor.h"
#include "usb/UsbOpenError.h"
#include "usb/UsbSystem.h"

namespace tavi {

const std::string UsbDeviceImpl::TAG = "UsbDeviceImpl";

namespace {

// usbfs hands out the device descriptor and every configuration in one read.
constexpr size_t DESCRIPTOR_BYTES = 1024;

// Standard bLength and bDescriptorType pairs; getNextDescriptor matches a descriptor only when
// both agree.
constexpr unsigned char DEVICE_LENGTH = 18;
constexpr unsigned char DEVICE_TYPE = 1;
constexpr unsigned char CONFIG_LENGTH = 9;
constexpr unsigned char CONFIG_TYPE = 2;
constexpr unsigned char INTERFACE_LENGTH = 9;
constexpr unsigned char INTERFACE_TYPE = 4;
constexpr unsigned char ENDPOINT_LENGTH = 7;
constexpr unsigned char ENDPOINT_TYPE = 5;
// The low two bits of bmAttributes equal to 2 mean a bulk endpoint; bit 7 of the endpoint address
// marks an IN endpoint.
constexpr unsigned char BULK_TRANSFER = 2;
constexpr unsigned char DIRECTION_IN = 0x80;

// Short transfers end a read on their own when this little was asked for.
constexpr unsigned int RESPONSE_ROOM = 64;

unsigned int word(const unsigned char* at)
{
    return ByteOrder::loadLittle16(at);
}

} // namespace

UsbDeviceImpl::UsbDeviceImpl(const std::string& path, Reporter& reporter)
    : UsbDeviceImpl(path, UsbSystem::kernel(), reporter)
{
}

// reportTo runs before open so that what opening reports already reaches the caller's reporter;
// open throws on failure, and so the constructor does too.
UsbDeviceImpl::UsbDeviceImpl(const std::string& path, UsbSystem& system, Reporter& reporter)
    : mPath(path), mSystem(system), mUrbs(system)
{
    reportTo(reporter);
    open();
}

UsbDeviceImpl::~UsbDeviceImpl()
{
    // Release comes before close because releasing drains the queued URBs through mFd.
    if (mInterface >= 0) releaseInterface();
    if (mFd >= 0) {
        mSystem.close(mFd);
        mFd = -1;
    }
}

unsigned char* UsbDeviceImpl::getNextDescriptor(unsigned char* pos, unsigned char* end, unsigned char length,
                                                unsigned char type, void** found)
{
    // Steps from descriptor to descriptor by each one's own bLength, passing over any of another
    // length or type; two bytes are needed to read the length and the type. A zero length, an
    // overrun or running out of bytes all end in the throw below.
    while (end - pos >= 2) {
        const unsigned char bLength = pos[0];
        if (bLength == 0) break; // would never advance
        if (bLength > end - pos) break; // runs past the bytes we have
        if (bLength == length && pos[1] == type) {
            *found = pos;
            return pos + length;
        }
        pos += bLength;
    }
    throw TaviException("Invalid USB Descriptor");
}

void UsbDeviceImpl::open()
{
    // A FIFO, a terminal or a plain file is never opened: its read could
    // wait for ever, or hand us bytes that only look like descriptors.
    const int nodeError = mSystem.checkDeviceNode(mPath);
    if (nodeError == ENODEV) throw UsbOpenError(nodeError, "Not a USB device node");
    if (nodeError != 0) throw UsbOpenError(nodeError, std::strerror(nodeError));

    errno = 0;
    const int fd = mSystem.open(mPath, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        throw UsbOpenError(error, std::strerror(error));
    }

    try {
        unsigned char data[DESCRIPTOR_BYTES];
        errno = 0;
        const ssize_t count = mSystem.read(fd, data, sizeof data);
        if (count < 0) throw TaviException(std::strerror(errno));
        // The count is clamped to the buffer; a zero-byte read leaves end at data, so the first
        // search throws.
        unsigned char* const end = data + std::min<size_t>(static_cast<size_t>(count), sizeof data);

        void* found = nullptr;
        unsigned char* pos = getNextDescriptor(data, end, DEVICE_LENGTH, DEVICE_TYPE, &found);
        const unsigned char* device = static_cast<unsigned char*>(found);
        // Offset 8 is idVendor and offset 12 bcdDevice; a device of another vendor is rejected
        // before anything is claimed.
        if (word(device + 8) != VENDOR_ID) throw TaviException("NOT ZELKOR DEVICE");
        reporter().debug(mPath, "bcdDevice:", static_cast<int>(word(device + 12)));

        // Offset 17 is bNumConfigurations; offset 4 of a configuration counts its interfaces, and
        // offset 4 of an interface counts its endpoints.
        const unsigned int configurations = device[17];
        for (unsigned int c = 0; c < configurations; ++c) {
            pos = getNextDescriptor(pos, end, CONFIG_LENGTH, CONFIG_TYPE, &found);
            const unsigned int interfaces = static_cast<unsigned char*>(found)[4];
            for (unsigned int i = 0; i < interfaces; ++i) {
                pos = getNextDescriptor(pos, end, INTERFACE_LENGTH, INTERFACE_TYPE, &found);
                const unsigned char* interface = static_cast<unsigned char*>(found);
                const unsigned int endpoints = interface[4];
                // One endpoint cannot give both directions; the skipped interface's endpoint
                // descriptors are passed over by the next interface search, which ignores anything
                // that is not 9 bytes of type 4.
                if (endpoints <= 1) continue;

                // Only the first interface with two or more endpoints is tried: lacking a bulk
                // endpoint in either direction, it fails the open rather than moving on; of
                // several bulk endpoints in one direction the last listed is kept.
                mEpOut = -1;
                mEpIn = -1;
                for (unsigned int e = 0; e < endpoints; ++e) {
                    pos = getNextDescriptor(pos, end, ENDPOINT_LENGTH, ENDPOINT_TYPE, &found);
                    const unsigned char* endpoint = static_cast<unsigned char*>(found);
                    if ((endpoint[3] & 3) != BULK_TRANSFER) continue;
                    if (endpoint[2] & DIRECTION_IN) {
                        mEpIn = endpoint[2];
                    } else {
                        mEpOut = endpoint[2];
                    }
                }
                if (mEpOut == -1 || mEpIn == -1) throw TaviException("USB Open Fail");

                reporter().debug(mPath, "get end point success" + mPath);
                // mFd is set first because claimInterface issues its ioctl on it; interface[2] is
                // the interface number and device[15] the product string index.
                mFd = fd;
                if (claimInterface(interface[2]) != 0) throw TaviException("USB Open Fail");
                checkProductName(device[15]);
                return;
            }
        }
        // No interface with a pair of endpoints: an invalid object, nothing open.
        mSystem.close(fd);
    } catch (const std::exception&) {
        // Unwinds what was reached: the interface only if it was claimed, then the descriptor, and
        // rethrows so the constructor fails.
        if (mInterface >= 0) {
            releaseInterface();
            mInterface = -1;
        }
        mSystem.close(fd);
        mFd = -1;
        throw;
    }
}

int UsbDeviceImpl::claimInterface(unsigned int number)
{
    reporter().debug(mPath, "claimInterface", static_cast<int>(number));
    errno = 0;
    // Only a zero result records the number in mInterface, which is what isValid tests.
    const int result = mSystem.ioctl(mFd, USBDEVFS_CLAIMINTERFACE, &number);
    if (result != 0) {
        reporter().print(mPath, std::string("Can not use device : ") + std::strerror(errno));
        return result;
    }
    mInterface = static_cast<int>(number);
    return 0;
}

int UsbDeviceImpl::releaseInterface()
{
    if (mInterface < 0) return 0;
    // Nothing of ours may stay queued in the kernel past the release.
    mUrbs.drain(mFd);
    unsigned int number = static_cast<unsigned int>(mInterface);
    return mSystem.ioctl(mFd, USBDEVFS_RELEASEINTERFACE, &number);
}

void UsbDeviceImpl::checkProductName(unsigned char index)
{
    const std::string product = readStringDescriptor(mSystem, mFd, index);
    reporter().debug(mPath, product);
    if (product == "Gadget Serial") {
        reporter().debug(mPath, "Brisel model");
        mIsBrisel = true;
    }
}

void UsbDeviceImpl::reportFailure(const std::string& what, int result, unsigned int length, int error)
{
    reporter().debug(mPath, what + ": ret", result);
    reporter().debug(mPath, what + ": len", static_cast<int>(length));
    reporter().printValue(mPath, what + ": " + std::strerror(error) + " ", error);
    // rfind at position 0 tests for a prefix: labels beginning "ioctl bulk read" are noted as bulk
    // read, all others as bulk write.
    noteFailure(what.rfind("ioctl bulk read", 0) == 0 ? "bulk read" : "bulk write", error);
}

int UsbDeviceImpl::write(char* data, unsigned int length, unsigned int timeout)
{
    if (length == 0) return 0;
    // At 1 MiB or more the queue keeps transfers in flight; chunk is local here, so mDataChunk is
    // never touched by these writes.
    if (length >= PIPELINED_FROM) {
        // The same 16 KiB transfers, without waiting for each before the
        // next: the bus never idles between them.
        unsigned int chunk = BULK_CHUNK;
        return sendPipelined(data, length, chunk, timeout);
    }
    unsigned int done = 0;
    // Smaller writes go one synchronous transfer at a time: 40000 bytes go as 16384, 16384 and
    // 7232, and any result other than the whole chunk, short or negative, fails the write.
    while (done < length) {
        const unsigned int chunk = std::min(length - done, BULK_CHUNK);
        usbdevfs_bulktransfer bulk{};
        bulk.ep = static_cast<unsigned int>(mEpOut);
        bulk.len = chunk;
        bulk.timeout = timeout;
        bulk.data = data + done;
        errno = 0;
        const int result = mSystem.ioctl(mFd, USBDEVFS_BULK, &bulk);
        if (result != static_cast<int>(chunk)) {
            reportFailure("ioctl bulk write Fail ", result, chunk, errno);
            return -1;
        }
        done += chunk;
    }
    return static_cast<int>(length);
}

int UsbDeviceImpl::writeData(char* data, unsigned int length, unsigned int timeout,
                             const std::function<void()>& onWire)
{
    // onWire is still called once for an empty packet, and nothing is sent.
    if (length == 0) {
        onWire();
        return 0;
    }
    // mDataChunk persists across packets: send may lower it when usbfs refuses the size, for
    // example 262144 to 65536 and then 16384, and later packets start from there; only the write
    // that lowered it logs the change.
    const unsigned int before = mDataChunk;
    const int result = sendPipelined(data, length, mDataChunk, timeout, &onWire);
    if (mDataChunk != before) {
        reporter().debug(mPath, "usbfs refused data transfers of " + std::to_string(before) + " bytes; now",
                   static_cast<int>(mDataChunk));
    }
    return result;
}

int UsbDeviceImpl::sendPipelined(char* data, unsigned int length, unsigned int& chunk, unsigned int timeout,
                                 const std::function<void()>* onWire)
{
    UrbQueue::Failure failure;
    // failure describes the first bad transfer; success means every byte went out, so the whole
    // length is returned.
    if (!mUrbs.send(mFd, static_cast<unsigned char>(mEpOut), data, length, chunk, timeout, failure, onWire)) {
        reportFailure("ioctl bulk write Fail ", failure.result, failure.length, failure.error);
        return -1;
    }
    return static_cast<int>(length);
}

int UsbDeviceImpl::read(char* data, unsigned int length, unsigned int timeout, bool allowShort)
{
    if (length == 0) return 0;
    unsigned int total = 0;
    int empty = 0;
    while (total < length) {
        const unsigned int remaining = length - total;
        const unsigned int chunk = std::min(remaining, BULK_CHUNK);
        usbdevfs_bulktransfer bulk{};
        bulk.ep = static_cast<unsigned int>(mEpIn);
        bulk.len = chunk;
        bulk.timeout = timeout;
        bulk.data = data + total;
        errno = 0;
        const int result = mSystem.ioctl(mFd, USBDEVFS_BULK, &bulk);
        if (result < 0) {
            reportFailure("ioctl bulk read Fail ", result, chunk, errno);
            return -1;
        }
        const unsigned int got = std::min(static_cast<unsigned int>(result), chunk);
        // A short first transfer is the whole answer to a small read (a
        // response, or a zero-length packet) or when the caller allows it.
        if (got < chunk && total == 0 && (remaining <= RESPONSE_ROOM || allowShort)) return static_cast<int>(got);
        // Only an unbroken run of zero-length transfers counts, since any data resets it;
        // MAX_EMPTY_TRANSFERS in a row fail with EPROTO, which transferError reports as a host I/O
        // error.
        empty = got == 0 ? empty + 1 : 0;
        if (empty >= MAX_EMPTY_TRANSFERS) {
            reportFailure("ioctl bulk read Fail ", result, chunk, EPROTO);
            return -1;
        }
        total += got;
    }
    return static_cast<int>(total);
}

int UsbDeviceImpl::request(char* data, unsigned int length)
{
    const int result = mUrbs.submit(mFd, static_cast<unsigned char>(mEpOut), data, length);
    if (result != 0) {
        // errno is taken at once, before the reporter calls that follow.
        const int error = errno;
        reporter().debug(mPath, "ioctl bulk write Fail : res", result);
        reporter().printValue(mPath, std::string("ioctl bulk write Fail ") + ": " + std::strerror(error) + " ", error);
        noteFailure("request write", error);
        return -1;
    }
    return static_cast<int>(length);
}

UsbDevice* openUsbDevice(const std::string& path, Reporter& reporter)
{
    return openUsbDevice(path, UsbSystem::kernel(), reporter);
}

UsbDevice* openUsbDevice(const std::string& path, UsbSystem& system, Reporter& reporter)
{
    return openUsbDevice(path, system, reporter, nullptr);
}

UsbDevice* openUsbDevice(const std::string& path, UsbSystem& system, Reporter& reporter, int* openError)
{
    if (openError) *openError = 0;
    tavi::Expected<std::unique_ptr<UsbDevice>> device = openDevice(path, system, reporter, openError);
    // release hands the device to the caller as a raw pointer; a device without a usable interface
    // comes back too, and only a failed open yields null.
    return device.ok() ? device->release() : nullptr;
}

tavi::Expected<std::unique_ptr<UsbDevice>> openDevice(const std::string& path, Reporter& reporter)
{
    return openDevice(path, UsbSystem::kernel(), reporter);
}

tavi::Expected<std::unique_ptr<UsbDevice>> openDevice(const std::string& path, UsbSystem& system, Reporter& reporter,
                                                      int* openError)
{
    if (openError) *openError = 0;
    std::unique_ptr<UsbDevice> device;
    try {
        device = std::make_unique<UsbDeviceImpl>(path, system, reporter);
    } catch (const UsbOpenError& e) {
        reporter.print(path, e.what());
        if (e.error() == EACCES || e.error() == EPERM) reporter.print(path, UsbOpenError::ACCESS_HINT);
        if (openError) *openError = e.error();
        return tavi::fail(openCause(e.error()), path + ": " + e.what());
    } catch (const std::exception& e) {
        reporter.print(path, e.what());
        return tavi::fail(tavi::Cause::NoDevice, path + ": not a device in download mode (" + e.what() + ")");
    }
    // A device without a usable interface is handed over all the same: the
    // engine says it is unusable.
    return device;
}

tavi::Cause openCause(int error)
{
    // ENODEV is what open throws for a node that is not a USB device; any errno not listed counts
    // as a host I/O error.
    switch (error) {
    case ENODEV: return tavi::Cause::NotUsbDevice;
    case EACCES:
    case EPERM: return tavi::Cause::AccessDenied;
    case ENOENT:
    case ENXIO: return tavi::Cause::NoDevice;
    default: return tavi::Cause::HostIoError;
    }
}

} // namespace tavi
