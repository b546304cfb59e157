#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "log/Reporter.h"
#include "package/FirmwareData.h"
#include "protocol/DownloadEngine.h"
#include "protocol/RequestCommand.h"
#include "usb/UsbDevice.h"

namespace tavi {

// A device of protocol version 4 and up describes itself in a
// device-information block: magic 0x12345678, a count, count 12-byte
// entries (id, offset of the item's text counted from byte 8, a word not
// read), then the texts. Id 0 is the model name. The download goes on only
// when the verified manifest names that model.

namespace {

constexpr uint32_t DEVICE_INFO_MAGIC = 0x12345678u;
constexpr int MAX_DEVICE_INFO_SIZE = 1048576;
constexpr int64_t HEADER_SIZE = 8;
constexpr int64_t ENTRY_SIZE = 12;
constexpr int32_t MODEL_ID = 0;

int32_t wordAt(const char* block, int64_t offset)
{
    return static_cast<int32_t>(ByteOrder::loadLittle32(block + offset));
}

} // namespace

bool DownloadEngine::getDeviceInfo()
{
    if (mProtocolVersion <= 3) return true;

    int size = 0;
    if (!requestAndResponse(RequestCommand::DeviceInfo, 0, &size, 0)) return false;
    if (size > MAX_DEVICE_INFO_SIZE) {
        return fail(tavi::Error(tavi::Cause::ProtocolUnsupported,
                                "device-information block of " + std::to_string(size) + " bytes"));
    }

    bool valid;
    {
        // Chunk i lands at 500 * i. The loop ends on a failed chunk request
        // and on any chunk that does not arrive whole, so what was received
        // is always one run of bytes from the start of the buffer.
        int total = size > 0 ? size : 0;
        std::vector<char> buffer(static_cast<size_t>(total) + CHUNK_SIZE);
        int received = 0;
        // A chunk whose transfer failed: why, should the bytes that did
        // arrive not do.
        tavi::Error broke;
        for (int index = 0; received < total; ++index) {
            if (!request(RequestCommand::DeviceInfo, 1, index)) break;
            int want = total - received < CHUNK_SIZE ? total - received : CHUNK_SIZE;
            int got = mDevice->read(buffer.data() + received, static_cast<unsigned int>(want), TIMEOUT_MS, false);
            if (got != want) {
                if (got < 0) broke = mDevice->transferError().within("device-information chunk");
                reporter().debug(mDevicePath, "device info chunk short", got);
                break;
            }
            received += got;
        }
        if (!broke.ok() && received < HEADER_SIZE) return fail(broke);
        valid = DeviceinfoAnalysis(buffer.data(), received);
    }
    if (!valid) return false;
    return requestAndResponse(RequestCommand::DeviceInfo, 2, nullptr, 0);
}

bool DownloadEngine::DeviceinfoAnalysis(const char* block, int64_t length)
{
    if (length < HEADER_SIZE || static_cast<uint32_t>(wordAt(block, 0)) != DEVICE_INFO_MAGIC) {
        reporter().print(mDevicePath, "Invalid Data");
        return fail(tavi::Error(tavi::Cause::ProtocolUnsupported, "device-information block without its header"));
    }
    if (!mFirmware.hasVerifiedModel()) {
        reporter().infoFailure(mDevicePath, "FAIL! SHA256 is invalid");
        return fail(tavi::Error(tavi::Cause::ModelNotInPackage, "the package names no verified model"));
    }

    // Entries and texts are taken only from the bytes that arrived.
    int32_t count = wordAt(block, 4);
    for (int64_t i = 0; i < count; ++i) {
        int64_t entry = HEADER_SIZE + ENTRY_SIZE * i;
        if (entry + ENTRY_SIZE > length) {
            reporter().print(mDevicePath, "Invalid Data");
            return fail(tavi::Error(tavi::Cause::ProtocolUnsupported, "device-information block ends inside its entries"));
        }
        if (wordAt(block, entry) != MODEL_ID) continue;

        int64_t text = HEADER_SIZE + static_cast<int64_t>(wordAt(block, entry + 4));
        const void* end = text >= HEADER_SIZE && text < length
            ? std::memchr(block + text, '\0', static_cast<size_t>(length - text))
            : nullptr;
        if (end == nullptr) {
            reporter().print(mDevicePath, "Invalid Data");
            return fail(tavi::Error(tavi::Cause::ProtocolUnsupported, "device-information model text runs past the block"));
        }
        const std::string model(block + text, static_cast<const char*>(end));
        if (mFirmware.checkDeviceModel(model, reporter())) return true;
        return fail(tavi::Error(tavi::Cause::ModelNotInPackage,
                                "device model " + model + ", package made for " + mFirmware.manifestModel()));
    }
    reporter().infoFailure(mDevicePath, "FAIL! Invalid DEVINFO");
    return fail(tavi::Error(tavi::Cause::ProtocolUnsupported, "device-information block names no model"));
}

} // namespace tavi
