/*
 * Holds the finished firmware set. The Parts constructor moves each part in and sums the image
 * sizes into the total, throwing when that sum would pass INT64_MAX. A set made from Parts keeps
 * empty slot paths, package checks and refusals. slotPath and the model checks only read what was
 * stored.
 */
#include "package/FirmwareData.h"

#include <cstdint>
#include <stdexcept>

#include "log/LogTags.h"
#include "log/Reporter.h"

namespace tavi {

const std::string FirmwareData::TAG = FIRMWARE_SET_TAG;

const std::string FirmwareData::NOT_APPLIED = "NOTAPPLIED";

FirmwareData::FirmwareData() = default;
FirmwareData::FirmwareData(const FirmwareData& other) = default;
FirmwareData& FirmwareData::operator=(const FirmwareData& other) = default;
FirmwareData::FirmwareData(FirmwareData&& other) noexcept = default;
FirmwareData& FirmwareData::operator=(FirmwareData&& other) noexcept = default;
FirmwareData::~FirmwareData() = default;

// mPitSize is declared before mPitData, so it is set from parts.pit.size() before parts.pit is
// moved away.
FirmwareData::FirmwareData(Parts parts)
    : mPitPath(std::move(parts.pitPath)),
      mHomeValidationPitPath(std::move(parts.homeValidationPitPath)),
      mNandErase(parts.nandErase),
      mOptionLock(parts.optionLock),
      mPitSize(static_cast<int64_t>(parts.pit.size())),
      mPitOffset(parts.pitOffset),
      mManifestModel(std::move(parts.verifiedModel)),
      mItems(std::move(parts.images)),
      mDownloadList(std::move(parts.downloadList)),
      mPitData(std::move(parts.pit)),
      mHomeValidationPit(std::move(parts.homeValidationPit))
{
    for (const FirmwareInfo& image : mItems) {
        // Sizes of zero or less add nothing; for example, a 10-byte image plus an LZ4 image of 30
        // content bytes gives a total of 40.
        const int64_t bytes = image.lz4.compressed ? image.lz4.contentSize : image.size;
        // A sum past the largest total would wrap around to a negative size
        // announced to the device.
        if (bytes > 0 && bytes > INT64_MAX - mTotalBytes) throw std::invalid_argument("images larger in all than a run can announce");
        if (bytes > 0) mTotalBytes += bytes;
    }
}

const std::string& FirmwareData::slotPath(const std::string& slot) const
{
    // Static, so an unknown slot name still gets a reference that outlives the call.
    static const std::string none;
    if (slot == "BL") return mBLPath;
    if (slot == "AP") return mAPPath;
    if (slot == "CP") return mCPPath;
    if (slot == "CSC") return mCSCPath;
    if (slot == "UMS") return mUMSPath;
    return none;
}

bool FirmwareData::hasVerifiedModel() const
{
    return !mManifestModel.empty() && mManifestModel != "NOTAPPLIED";
}

bool FirmwareData::checkDeviceModel(const std::string& deviceModel, Reporter& reporter) const
{
    // The part before the first '_', so "AB_CD" gives "AB". With no '_', find returns npos and the
    // whole model is kept.
    std::string prefix = mManifestModel.substr(0, mManifestModel.find('_'));
    if (deviceModel == prefix) return true;
    reporter.print(TAG, "FAIL! Model dismatch fail");
    reporter.print(TAG, deviceModel);
    reporter.print(TAG, prefix);
    return false;
}

} // namespace tavi
