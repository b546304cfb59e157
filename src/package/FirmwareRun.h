#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "package/FirmwareInfo.h"
#include "package/PlannedImage.h"

namespace tavi {

class FirmwareData;
class PitTable;
class Reporter;
struct PARTITIONINFO;

// What one device's run decides about the firmware set it was given: the
// images it sends (the set's download list applied), each planned with the
// partition it goes to on this device, and the bytes sent so far. The set
// itself is shared by every run and never changes; it must outlive the run
// (the planned images refer to its listed ones).
class FirmwareRun {
public:
    explicit FirmwareRun(const FirmwareData& set);

    const FirmwareData& set() const { return mSet; }

    // Keeps only the images the set's download list names (an LZ4 image by
    // the name of the image it holds); all of them without a list.
    void applyDownloadList();
    // The PIT entry an image goes to, by its name (an LZ4 image by the name
    // of the image it holds, an .img also as <name>.img.ext4); null when
    // the PIT has none.
    static const PARTITIONINFO* partitionEntryFor(const PitTable& pit, const FirmwareInfo& image);

    // Gives every image the partition of this device's PIT it goes to;
    // false, with the image named to reporter, when one has none.
    bool assignPartitions(const PitTable& pit, Reporter& reporter);

    const std::vector<PlannedImage>& images() const { return mImages; }
    size_t imageCount() const { return mImages.size(); }
    const PlannedImage& imageAt(size_t index) const { return mImages.at(index); }

    // Image bytes this run sends, and has sent so far.
    int64_t totalBytes() const { return mTotalBytes; }
    int64_t sentBytes() const { return mSentBytes; }
    // Counts bytes the device took; reports the progress each time it
    // passes a whole percent, and the bytes sent every time.
    void addSentBytes(int32_t bytes, Reporter& reporter);

private:
    const FirmwareData& mSet;
    std::vector<PlannedImage> mImages;
    int64_t mTotalBytes = 0;
    int64_t mSentBytes = 0;
};

} // namespace tavi
