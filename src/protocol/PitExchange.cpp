#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "base/TaviException.h"
#include "log/Log.h"
#include "package/FirmwareData.h"
#include "protocol/DownloadEngine.h"
#include "protocol/PitFiles.h"
#include "protocol/RequestCommand.h"
#include "usb/UsbDevice.h"

// A PIT the engine takes from a device can always be sent back.
static_assert(DownloadEngine::MAX_DEVICE_PIT_SIZE == FirmwareData::MAX_PIT_SIZE);

bool DownloadEngine::sendPitInfo()
{
    int64_t size = mFirmware.pitSize();
    if (size == 0) return true;

    Log::info(mDevicePath, "Set Partition");
    if (size < 0 || size > INT_MAX) {
        throw TaviException("Can not send a PIT of " + std::to_string(size) + " bytes");
    }
    // Read the PIT before the device is told one is coming, so that a PIT
    // file that can no longer be read never leaves the device waiting.
    std::shared_ptr<std::vector<char>> pit = loadPitToSend(mFirmware);
    int length = static_cast<int>(size);

    if (!requestAndResponse(Pit, 0, nullptr, 0)) return false;
    if (!requestAndResponse(Pit, 2, nullptr, length)) return false;
    if (!sendPitData(pit->data(), length)) return false;
    return requestAndResponse(Pit, 3, nullptr, length);
}

bool DownloadEngine::receivePitInfo()
{
    if (mFirmware.getNandErase()) {
        Log::info(mDevicePath, "Erase...");
        int sectors = 0;
        if (!requestAndResponse(Connection, 7, &sectors, 0)) {
            Log::infoFailure(mDevicePath, "FAIL!(Erase)");
            return false;
        }
        Log::debug(mDevicePath, "ERASE_SECTOR: ", sectors);
    }

    Log::info(mDevicePath, "Receive PIT Info");
    int size = 0;
    if (!requestAndResponse(Pit, 1, &size, 0)) {
        Log::print(mDevicePath, "fail receive pit info request");
        return false;
    }
    if (size > MAX_DEVICE_PIT_SIZE) {
        Log::printValue(mDevicePath, "fail receive pit info size", size);
        return false;
    }

    // Chunk i lands at 500 * i. The loop ends on a failed chunk request and
    // on any chunk that does not arrive whole, so what was received is
    // always one run of bytes from the start of the buffer.
    {
        int total = size > 0 ? size : 0;
        std::vector<char> buffer(static_cast<size_t>(total) + CHUNK_SIZE);
        int received = 0;
        for (int index = 0; received < total; ++index) {
            if (!request(Pit, 2, index)) break;
            int want = total - received < CHUNK_SIZE ? total - received : CHUNK_SIZE;
            int got = mDevice->read(buffer.data() + received, static_cast<unsigned int>(want), TIMEOUT_MS, false);
            if (got != want) {
                Log::debug(mDevicePath, "receive pit info chunk short", got);
                break;
            }
            received += got;
        }

        std::string reason;
        if (!mDevicePit.load(buffer.data(), static_cast<size_t>(received), &reason)) {
            Log::print(mDevicePath, reason);
            return false;
        }
    }

    if (!mFirmware.homeValidationPitPath().empty()) {
        std::shared_ptr<std::vector<char>> reference = loadHomeValidationPit(mFirmware);
        std::string reason;
        if (!mDevicePit.sameAs(reference->data(), reference->size(), &reason)) {
            if (!reason.empty()) Log::print(mDevicePath, reason);
            Log::print(mDevicePath, "Partition is not same. Please check your binaries.");
            closeConnection();
            return false;
        }
        Log::info(mDevicePath, "Partition is same.");
    }

    bool ok = requestAndResponse(Pit, 3, nullptr, 0);
    Log::info(mDevicePath, "success getpit");
    return ok;
}
