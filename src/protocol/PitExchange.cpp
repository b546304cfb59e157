#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "log/Reporter.h"
#include "package/FirmwareData.h"
#include "protocol/DownloadEngine.h"
#include "protocol/PitFiles.h"
#include "protocol/RequestCommand.h"
#include "usb/UsbDevice.h"

namespace tavi {

// A PIT the engine takes from a device can always be sent back.
static_assert(DownloadEngine::MAX_DEVICE_PIT_SIZE == FirmwareData::MAX_PIT_SIZE);

bool DownloadEngine::sendPitInfo()
{
    int64_t size = mFirmware.pitSize();
    if (size == 0) return true;

    reporter().info(mDevicePath, "Set Partition");
    if (size < 0 || size > INT_MAX) {
        const std::string reason = "Can not send a PIT of " + std::to_string(size) + " bytes";
        reporter().print(mDevicePath, reason);
        return fail(tavi::Error(tavi::Cause::PackageDamaged, reason));
    }
    // Read the PIT before the device is told one is coming, so that a PIT
    // file that can no longer be read never leaves the device waiting.
    const tavi::Expected<std::shared_ptr<std::vector<char>>> loaded = loadPitToSend(mFirmware);
    if (!loaded.ok()) {
        reporter().print(mDevicePath, loaded.error().detail());
        return fail(loaded.error());
    }
    const std::shared_ptr<std::vector<char>>& pit = loaded.value();
    int length = static_cast<int>(size);

    if (!requestAndResponse(RequestCommand::Pit, 0, nullptr, 0)) return false;
    if (!requestAndResponse(RequestCommand::Pit, 2, nullptr, length)) return false;
    if (!sendPitData(pit->data(), length)) return false;
    return requestAndResponse(RequestCommand::Pit, 3, nullptr, length);
}

bool DownloadEngine::receivePitInfo()
{
    if (mFirmware.getNandErase()) {
        reporter().info(mDevicePath, "Erase...");
        int sectors = 0;
        if (!requestAndResponse(RequestCommand::Connection, 7, &sectors, 0)) {
            reporter().infoFailure(mDevicePath, "FAIL!(Erase)");
            return fail(tavi::Error(tavi::Cause::DeviceRefused, "erase refused", "FAIL!(Erase)"));
        }
        reporter().debug(mDevicePath, "ERASE_SECTOR: ", sectors);
    }

    reporter().info(mDevicePath, "Receive PIT Info");
    int size = 0;
    if (!requestAndResponse(RequestCommand::Pit, 1, &size, 0)) {
        reporter().print(mDevicePath, "fail receive pit info request");
        return false;
    }
    if (size > MAX_DEVICE_PIT_SIZE) {
        reporter().printValue(mDevicePath, "fail receive pit info size", size);
        return fail(tavi::Error(tavi::Cause::ProtocolUnsupported, "device PIT of " + std::to_string(size) + " bytes"));
    }

    // Chunk i lands at 500 * i. The loop ends on a failed chunk request and
    // on any chunk that does not arrive whole, so what was received is
    // always one run of bytes from the start of the buffer.
    {
        int total = size > 0 ? size : 0;
        std::vector<char> buffer(static_cast<size_t>(total) + CHUNK_SIZE);
        int received = 0;
        // A chunk whose transfer failed: why, should the bytes that did
        // arrive not do.
        tavi::Error broke;
        for (int index = 0; received < total; ++index) {
            if (!request(RequestCommand::Pit, 2, index)) break;
            int want = total - received < CHUNK_SIZE ? total - received : CHUNK_SIZE;
            int got = mDevice->read(buffer.data() + received, static_cast<unsigned int>(want), TIMEOUT_MS, false);
            if (got != want) {
                if (got < 0) broke = mDevice->transferError().within("device PIT chunk");
                reporter().debug(mDevicePath, "receive pit info chunk short", got);
                break;
            }
            received += got;
        }

        std::string reason;
        if (!mDevicePit.load(buffer.data(), static_cast<size_t>(received), &reason)) {
            reporter().print(mDevicePath, reason);
            if (!broke.ok()) return fail(broke);
            return fail(tavi::Error(tavi::Cause::ProtocolUnsupported, "device PIT: " + reason));
        }
    }

    if (!mFirmware.homeValidationPitPath().empty()) {
        std::shared_ptr<std::vector<char>> reference = loadHomeValidationPit(mFirmware);
        std::string reason;
        if (!mDevicePit.sameAs(reference->data(), reference->size(), &reason)) {
            if (!reason.empty()) reporter().print(mDevicePath, reason);
            reporter().print(mDevicePath, "Partition is not same. Please check your binaries.");
            fail(tavi::Error(tavi::Cause::PitMismatch,
                             reason.empty() ? "the device's PIT differs from the PIT to check against" : reason));
            closeConnection();
            return false;
        }
        reporter().info(mDevicePath, "Partition is same.");
    }

    bool ok = requestAndResponse(RequestCommand::Pit, 3, nullptr, 0);
    reporter().info(mDevicePath, "success getpit");
    return ok;
}

} // namespace tavi
