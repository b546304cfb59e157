/*
 * Adapts a DownloadModeDevice model to the UsbDevice interface in-process. Writes and requests go
 * through send, which hands the whole buffer to the model's receive in one call. Reads pull queued
 * IN transfers from the model, one transfer per chunk of at most 16 KiB, until the asked length is
 * filled or a permitted short transfer ends the read. Every error goes through failed, which
 * passes the cause to noteFailure and returns -1.
 */
#include "emulator/EmulatedUsbDevice.h"

#include <cerrno>
#include <cstring>

namespace tavi {

namespace {

// Cap on one bulk call; each call consumes exactly one queued IN transfer, so a transfer longer
// than the chunk overflows.
constexpr unsigned int BULK_CHUNK = 16384;
// A short first transfer ends a read only if at most this many bytes were asked for, unless
// allowShort is set.
constexpr unsigned int SHORT_READ_LIMIT = 64;

} // namespace

EmulatedUsbDevice::EmulatedUsbDevice(DownloadModeDevice& device, bool valid) : mDevice(device), mValid(valid) {}

int EmulatedUsbDevice::failed(const char* what, int error)
{
    noteFailure(what, error);
    return -1;
}

int EmulatedUsbDevice::send(const char* data, unsigned int length)
{
    if (mDevice.disconnected()) return failed("bulk write", ENODEV);
    size_t taken = mDevice.receive(data, length);
    if (taken == length) return static_cast<int>(length);
    // A partial take counts as ENODEV if the model disconnected while receiving, otherwise as
    // EPIPE.
    return failed("bulk write", mDevice.disconnected() ? ENODEV : EPIPE);
}

int EmulatedUsbDevice::request(char* data, unsigned int length)
{
    return send(data, length);
}

int EmulatedUsbDevice::write(char* data, unsigned int length, unsigned int)
{
    if (length == 0) return 0;
    // A zero-length write returns 0 without touching the model, even when it is disconnected;
    // request has no such shortcut.
    return send(data, length);
}

int EmulatedUsbDevice::read(char* data, unsigned int length, unsigned int, bool allowShort)
{
    if (length == 0) return 0;
    unsigned int total = 0;
    unsigned int remaining = length;
    int empty = 0;
    while (true) {
        if (mDevice.disconnected()) return failed("bulk read", ENODEV);
        if (!mDevice.hasPendingIn()) return failed("bulk read", ETIMEDOUT);
        unsigned int chunk = remaining < BULK_CHUNK ? remaining : BULK_CHUNK;
        std::vector<uint8_t> transfer = mDevice.takeIn();
        if (transfer.size() > chunk) return failed("bulk read", EOVERFLOW);
        if (!transfer.empty()) std::memcpy(data + total, transfer.data(), transfer.size());
        unsigned int got = static_cast<unsigned int>(transfer.size());
        // Only the first transfer may end the read short: for a 100-byte read without allowShort,
        // a 10-byte transfer is kept and the loop keeps reading, failing with ETIMEDOUT if the
        // queue runs dry.
        if (got < chunk && total == 0 && (remaining <= SHORT_READ_LIMIT || allowShort)) return static_cast<int>(got);
        // Counts only consecutive zero-length transfers; any data resets the count.
        empty = got == 0 ? empty + 1 : 0;
        if (empty >= MAX_EMPTY_TRANSFERS) return failed("bulk read", EPROTO);
        total += got;
        remaining -= got;
        if (remaining == 0) return static_cast<int>(total);
    }
}

} // namespace tavi
