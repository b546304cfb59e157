#include "emulator/EmulatedUsbDevice.h"

#include <cstring>

namespace {

constexpr unsigned int BULK_CHUNK = 16384;
constexpr unsigned int SHORT_READ_LIMIT = 64;

} // namespace

EmulatedUsbDevice::EmulatedUsbDevice(DownloadModeDevice& device, bool valid) : mDevice(device), mValid(valid) {}

int EmulatedUsbDevice::send(const char* data, unsigned int length)
{
    if (mDevice.disconnected()) return -1;
    size_t taken = mDevice.receive(data, length);
    return taken == length ? static_cast<int>(length) : -1;
}

int EmulatedUsbDevice::request(char* data, unsigned int length)
{
    return send(data, length);
}

int EmulatedUsbDevice::write(char* data, unsigned int length, unsigned int)
{
    if (length == 0) return 0;
    return send(data, length);
}

int EmulatedUsbDevice::read(char* data, unsigned int length, unsigned int, bool allowShort)
{
    if (length == 0) return 0;
    unsigned int total = 0;
    unsigned int remaining = length;
    int empty = 0;
    while (true) {
        if (mDevice.disconnected() || !mDevice.hasPendingIn()) return -1;
        unsigned int chunk = remaining < BULK_CHUNK ? remaining : BULK_CHUNK;
        std::vector<uint8_t> transfer = mDevice.takeIn();
        if (transfer.size() > chunk) return -1;
        if (!transfer.empty()) std::memcpy(data + total, transfer.data(), transfer.size());
        unsigned int got = static_cast<unsigned int>(transfer.size());
        if (got < chunk && total == 0 && (remaining <= SHORT_READ_LIMIT || allowShort)) return static_cast<int>(got);
        empty = got == 0 ? empty + 1 : 0;
        if (empty >= kMaxEmptyTransfers) return -1;
        total += got;
        remaining -= got;
        if (remaining == 0) return static_cast<int>(total);
    }
}
