/*
 * Builds the download protocol's request and data packets and exchanges them with the device
 * through mDevice. request and both requestAndResponse overloads put the command id, the
 * sub-command and the parameters into a zeroed buffer as 32-bit words at offsets 0, 4, 8 and on.
 * submitPacket writes that buffer, and exchange then reads the device's 8-byte answer and checks
 * that it echoes the command. sendData and sendPitData write their payloads and expect the same
 * 8-byte acknowledgement. Failures are recorded through transferFailed for USB errors or through
 * fail with a cause.
 */
#include <cstdint>
#include <cstring>

#include "base/ByteOrder.h"
#include "log/Reporter.h"
#include "protocol/DownloadEngine.h"
#include "protocol/RequestCommand.h"
#include "usb/UsbDevice.h"
#include "usb/UsbDeviceImpl.h"

namespace tavi {

// Image data packets are the writes that keep several transfers in flight.
static_assert(DownloadEngine::DATA_PACKET_SIZE >= static_cast<int>(UsbDeviceImpl::PIPELINED_FROM));

// Request packets are built in a buffer of the largest packet size; only
// mPacketSize bytes of it go on the wire. The device answers a request with
// 8 bytes: the command id it accepted (or -1) and a value.

namespace {

// Size of the stack buffer that every request is built in; submitPacket never sends more than
// this, even when mPacketSize is larger.
constexpr int MAX_PACKET_SIZE = 2048;
// Reads ask for up to 64 bytes, so an answer longer than 8 bytes shows up as a wrong length.
constexpr int RESPONSE_BUFFER = 64;
constexpr int RESPONSE_SIZE = 8;

void putWord(char* packet, int offset, int32_t word)
{
    ByteOrder::storeLittle32(packet + offset, static_cast<uint32_t>(word));
}

int32_t getWord(const char* data, int offset)
{
    return static_cast<int32_t>(ByteOrder::loadLittle32(data + offset));
}

} // namespace

bool DownloadEngine::submitPacket(const char* packet)
{
    // The packet size never exceeds the buffer the packet was built in.
    unsigned int length = mPacketSize <= MAX_PACKET_SIZE ? mPacketSize : MAX_PACKET_SIZE;
    // Any count other than length, whether negative or short, counts as a transfer failure.
    int sent = mDevice->request(const_cast<char*>(packet), length);
    if (sent != static_cast<int>(length)) {
        reporter().print(mDevicePath, "Fail request write");
        return transferFailed("request write");
    }
    return true;
}

bool DownloadEngine::request(RequestCommand command, int subCommand, int param)
{
    char packet[MAX_PACKET_SIZE] = {};
    // Layout is the command id at 0, the sub-command at 4 and one parameter at 8, with the rest
    // left zero. For example, request(Pit, 2, 3) sends 101, 2, 3 followed by zeros.
    putWord(packet, 0, commandId(command));
    putWord(packet, 4, subCommand);
    putWord(packet, 8, param);
    return submitPacket(packet);
}

bool DownloadEngine::requestAndResponse(RequestCommand command, int subCommand, int* value, int param)
{
    char packet[MAX_PACKET_SIZE] = {};
    putWord(packet, 0, commandId(command));
    putWord(packet, 4, subCommand);
    putWord(packet, 8, param);
    return exchange(packet, command, subCommand, value);
}

bool DownloadEngine::requestAndResponse(RequestCommand command, int subCommand, int* value, int* params)
{
    char packet[MAX_PACKET_SIZE] = {};
    putWord(packet, 0, commandId(command));
    putWord(packet, 4, subCommand);
    // params must point to at least 8 ints; they fill the words at offsets 8 through 36.
    for (int i = 0; i < 8; ++i) putWord(packet, 8 + 4 * i, params[i]);
    return exchange(packet, command, subCommand, value);
}

bool DownloadEngine::exchange(const char* packet, RequestCommand command, int subCommand, int* value)
{
    // A failed packet write has already recorded its failure, so no answer is read.
    if (!submitPacket(packet)) return false;

    const std::string what = "request " + std::to_string(commandId(command)) + "/" + std::to_string(subCommand);
    char response[RESPONSE_BUFFER] = {};
    int received = mDevice->read(response, RESPONSE_BUFFER, TIMEOUT_MS, false);
    if (received == 0) {
        // The device may put one zero-length packet before its response.
        received = mDevice->read(response, RESPONSE_BUFFER, TIMEOUT_MS, false);
        // Two empty reads in a row mean the device gives no answer this protocol knows.
        if (received == 0) return fail(tavi::Error(tavi::Cause::ProtocolUnsupported, what + ": no answer but empty packets"));
    }
    if (received < 0) return transferFailed(what + " answer");
    if (received != RESPONSE_SIZE) {
        return fail(tavi::Error(tavi::Cause::ProtocolUnsupported,
                                what + ": answer of " + std::to_string(received) + " bytes, not " + std::to_string(RESPONSE_SIZE)));
    }

    int32_t echo = getWord(response, 0);
    int32_t result = getWord(response, 4);
    // value is written before the echo is checked, so a caller also gets the code of a refused
    // request.
    if (value != nullptr) *value = result;
    // Success needs the echo to be the command's own id. For example, sending FileTransfer (102)
    // and receiving 102, 7 returns true with *value set to 7.
    if (echo != -1 && echo == commandId(command)) return true;

    reporter().printValue(mDevicePath, "Fail request receive", result);
    if (echo != -1) {
        return fail(tavi::Error(tavi::Cause::ProtocolUnsupported,
                                what + ": answered for command " + std::to_string(echo)));
    }
    // The device refused the request and said why.
    std::string answer = std::to_string(result);
    // Only sub-command 3 of FileTransfer has its refusal code turned into text. A result of -2
    // gives the answer "FAIL! (WP)"; other commands keep the bare number.
    if (command == RequestCommand::FileTransfer && subCommand == 3) {
        answer = refusalText(result);
        writeProtectionFail(result);
    }
    return fail(tavi::Error(tavi::Cause::DeviceRefused, what + " refused: Fail request receive " + std::to_string(result), answer));
}

bool DownloadEngine::sendData(char* data, int length)
{
    std::chrono::steady_clock::time_point written;
    // Runs with no progress callback, and the write time is thrown away.
    return sendData(data, length, [] {}, written);
}

bool DownloadEngine::sendData(char* data, int /*length*/, const std::function<void()>& onWire,
                              std::chrono::steady_clock::time_point& written)
{
    // A data packet is always a full packet on the wire; the meaningful
    // length travels in the end-of-part request.
    if (mDevice->writeData(data, DATA_PACKET_SIZE, TIMEOUT_MS, onWire) != DATA_PACKET_SIZE) {
        reporter().infoFailure(mDevicePath, "transmitData Write Fail");
        return transferFailed("data packet write");
    }
    // The write time is taken only when a timeline is kept.
    if (mTimeline != nullptr) written = std::chrono::steady_clock::now();
    char ack[RESPONSE_BUFFER];
    const int acked = mDevice->read(ack, RESPONSE_BUFFER, TIMEOUT_MS, false);
    // Zero bytes, like any count other than 8, is a protocol error; only a negative count is a
    // transfer failure.
    if (acked != RESPONSE_SIZE) {
        reporter().infoFailure(mDevicePath, "transmitData Read Fail");
        if (acked < 0) return transferFailed("data packet answer");
        return fail(tavi::Error(tavi::Cause::ProtocolUnsupported,
                                "data packet answer of " + std::to_string(acked) + " bytes, not " + std::to_string(RESPONSE_SIZE)));
    }
    return true;
}

bool DownloadEngine::sendPitData(char* data, int length)
{
    // A negative length is caught here, before the unsigned cast would turn it into a huge size.
    if (length < 0) return fail(tavi::Error(tavi::Cause::PackageDamaged, "PIT of " + std::to_string(length) + " bytes"));
    // Unlike a data packet, the PIT goes out at its exact length.
    if (mDevice->write(data, static_cast<unsigned int>(length), TIMEOUT_MS) != length) return transferFailed("PIT write");
    char ack[RESPONSE_BUFFER];
    const int acked = mDevice->read(ack, RESPONSE_BUFFER, TIMEOUT_MS, false);
    if (acked < 0) return transferFailed("PIT answer");
    if (acked != RESPONSE_SIZE) {
        return fail(tavi::Error(tavi::Cause::ProtocolUnsupported,
                                "PIT answer of " + std::to_string(acked) + " bytes, not " + std::to_string(RESPONSE_SIZE)));
    }
    return true;
}

bool DownloadEngine::writeProtectionFail(int code)
{
    // Reports the text for code and returns false, so it can end a failing path.
    reporter().info(mDevicePath, refusalText(code));
    return false;
}

std::string DownloadEngine::refusalText(int code)
{
    const char* message;
    // Codes -7 to -2 have their own text; any other code, positive ones included, gives the plain
    // "FAIL!".
    switch (code) {
    case -7: message = "FAIL! (Ext4)"; break;
    case -6: message = "FAIL! (Size)"; break;
    case -5: message = "FAIL! (Auth)"; break;
    case -4: message = "FAIL! (Write)"; break;
    case -3: message = "FAIL! (Erase)"; break;
    case -2: message = "FAIL! (WP)"; break;
    default: message = "FAIL!"; break;
    }
    return message;
}

} // namespace tavi
