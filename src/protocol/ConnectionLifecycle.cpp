/*
 * Carries out the DownloadEngine steps that open and close a device session. They are the
 * four-byte handshake, then the Connection requests that read the protocol version, apply the
 * run's download list, send the run's total size and any lock option, and finally the two Close
 * requests. Failures come back as false, through transferFailed or fail with a cause. printable
 * turns an unexpected handshake answer into readable text for the error.
 */
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <exception>

#include "log/Reporter.h"
#include "package/FirmwareData.h"
#include "package/FirmwareRun.h"
#include "protocol/DownloadEngine.h"
#include "protocol/RequestCommand.h"
#include "usb/UsbDevice.h"

namespace tavi {

namespace {

constexpr char HANDSHAKE[] = "TAVI";
constexpr char HANDSHAKE_REPLY[] = "RUMA";
constexpr int HANDSHAKE_LENGTH = 4;

// What a device sent, as text a person can read: bytes outside printable
// ASCII as \xNN.
std::string printable(const char* bytes, int length)
{
    std::string text;
    for (int i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        // The backslash is escaped as well, so a literal backslash cannot be mistaken for an
        // escape; the bytes O, K, 0 become "OK\x00".
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            text += static_cast<char>(c);
        } else {
            // Five bytes hold a backslash, x, two hex digits and the terminating NUL.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            text += escaped;
        }
    }
    // With no bytes received the message reads "handshake answered nothing".
    return text.empty() ? "nothing" : "\"" + text + "\"";
}

} // namespace

bool DownloadEngine::setupConnection()
{
    reporter().info(mDevicePath, "Setup Connection");

    char hello[HANDSHAKE_LENGTH];
    std::memcpy(hello, HANDSHAKE, HANDSHAKE_LENGTH);
    if (mDevice->write(hello, HANDSHAKE_LENGTH, TIMEOUT_MS) != HANDSHAKE_LENGTH) return transferFailed("handshake write");

    // The buffer is larger than the expected answer, so a longer reply arrives whole and fails on
    // its length instead of matching a truncated prefix.
    char reply[64] = {};
    const int received = mDevice->read(reply, sizeof reply, TIMEOUT_MS, false);
    if (received < 0) return transferFailed("handshake answer");
    if (received != HANDSHAKE_LENGTH || std::memcmp(reply, HANDSHAKE_REPLY, HANDSHAKE_LENGTH) != 0) {
        return fail(tavi::Error(tavi::Cause::ProtocolUnsupported,
                                "handshake answered " + printable(reply, received) + ", not " + HANDSHAKE_REPLY,
                                printable(reply, received)));
    }
    return true;
}

bool DownloadEngine::initializeConnection()
{
    reporter().info(mDevicePath, "initializeConnection");

    int versionWord = 0;
    if (!requestAndResponse(RequestCommand::Connection, 0, &versionWord, 4)) return false;
    uint32_t word = static_cast<uint32_t>(versionWord);
    // The version is the high 16 bits of the word; 0x00038000 gives version 3 with bit 15 set, so
    // compressed download is turned on below.
    mProtocolVersion = static_cast<int32_t>(word >> 16);

    if (mProtocolVersion >= 2 && !requestAndResponse(RequestCommand::Connection, 5, nullptr, DATA_PACKET_SIZE)) return false;

    mCompressedDownload = mProtocolVersion >= 3 && (word & 0x8000u) != 0;

    // A Brisel device that cannot end a transfer with a zero-length packet
    // takes 2048-byte request packets from here on.
    if (mDevice->isBrisel() && !mDevice->isSupportedZLP()) {
        mPacketSize = 2048;
        reporter().debug(mDevicePath, "change RequestSize for brisel");
    }

    // The list is applied before the total is sent, so the announced size counts only the images
    // this run sends.
    run().applyDownloadList();

    uint64_t total = static_cast<uint64_t>(run().totalBytes());
    int params[8] = {};
    // The total goes as low and high 32-bit words; 5 GiB (0x140000000) sends 0x40000000 and 1.
    params[0] = static_cast<int>(static_cast<uint32_t>(total & 0xffffffffu));
    params[1] = static_cast<int>(static_cast<uint32_t>(total >> 32));
    if (!requestAndResponse(RequestCommand::Connection, 2, nullptr, params)) return false;

    // Without the lock option the session is set up after the size request.
    if (!mFirmware.getOptionLock()) return true;

    reporter().info(mDevicePath, "Send lock information..");
    if (requestAndResponse(RequestCommand::Connection, 3, nullptr, 1)) return true;
    reporter().infoFailure(mDevicePath, "Lock operation failed.");
    return fail(tavi::Error(tavi::Cause::DeviceRefused, "lock request refused"));
}

bool DownloadEngine::closeConnection()
{
    reporter().info(mDevicePath, "Close Connection");
    if (!requestAndResponse(RequestCommand::Close, 0, nullptr, 0)) {
        reporter().infoFailure(mDevicePath, "FAIL close");
        return fail(tavi::Error(tavi::Cause::HostIoError, "close request failed"));
    }
    // The device reboots on 103/1; whatever happens to that request, the
    // close has succeeded.
    try {
        // Both a false result and any std::exception are ignored here.
        requestAndResponse(RequestCommand::Close, 1, nullptr, 0);
    } catch (const std::exception&) {
    }
    return true;
}

} // namespace tavi
