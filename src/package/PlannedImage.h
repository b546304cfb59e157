#pragma once
#include <cstdint>

#include "package/FirmwareInfo.h"

namespace tavi {

// An image of the firmware set as one run plans to send it: the image as it
// was listed, and the words of the PIT entry it goes to on this run's
// device. The listed image belongs to the set the run was given, which
// outlives the run and never changes.
class PlannedImage {
public:
    explicit PlannedImage(const FirmwareInfo& listed) : mListed(&listed) {}

    const FirmwareInfo& listed() const { return *mListed; }

    // The binary and device type words of the PIT entry, and its partition;
    // -1: not assigned to a PIT entry.
    int32_t binaryType = 0;
    int32_t deviceType = 0;
    int32_t partitionId = -1;

private:
    const FirmwareInfo* mListed;
};

} // namespace tavi
