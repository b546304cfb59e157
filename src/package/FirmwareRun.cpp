#include "package/FirmwareRun.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "format/PARTITIONINFO.h"
#include "format/PitTable.h"
#include "log/Reporter.h"
#include "package/FirmwareData.h"

namespace tavi {

FirmwareRun::FirmwareRun(const FirmwareData& set)
    : mSet(set), mTotalBytes(set.totalBytes())
{
    mImages.reserve(set.itemCount());
    for (const FirmwareInfo& image : set.items()) mImages.emplace_back(image);
}

namespace {

// The name of the image an item holds: an LZ4 image's without its last
// extension (system.img.lz4 holds system.img).
std::string heldName(const FirmwareInfo& image)
{
    std::string name = image.name;
    if (image.lz4.compressed) {
        size_t dot = name.rfind('.');
        if (dot != std::string::npos) name.erase(dot);
    }
    return name;
}

// The PIT entry's file name: the text of its 32-byte field up to its NUL.
std::string entryFileName(const PARTITIONINFO& entry)
{
    return std::string(entry.fileName, strnlen(entry.fileName, sizeof entry.fileName));
}

// The first entry named name, or null.
const PARTITIONINFO* firstEntryNamed(const PitTable& pit, const std::string& name)
{
    for (const PARTITIONINFO& entry : pit.entries) {
        if (entryFileName(entry) == name) return &entry;
    }
    return nullptr;
}

// The names an image is looked up by, in order: the name of the image it
// holds (system.img.lz4 goes to the entry for system.img), then, for an
// .img, <name>.img.ext4 (partitions that hold ext4 file systems name their
// image so).
std::vector<std::string> lookupNames(const FirmwareInfo& image)
{
    const std::string lookup = heldName(image);
    size_t dot = image.name.rfind('.');
    std::string extension = dot == std::string::npos ? image.name : image.name.substr(dot + 1);
    if (extension == "img") return {lookup, lookup + ".ext4"};
    return {lookup};
}

} // namespace

void FirmwareRun::applyDownloadList()
{
    const std::vector<std::string>& list = mSet.downloadList();
    if (list.empty()) return;
    for (auto it = mImages.begin(); it != mImages.end();) {
        const FirmwareInfo& image = it->listed();
        if (std::find(list.begin(), list.end(), heldName(image)) != list.end()) {
            ++it;
            continue;
        }
        mTotalBytes -= image.lz4.compressed ? image.lz4.contentSize : image.size;
        it = mImages.erase(it);
    }
}

const PARTITIONINFO* FirmwareRun::partitionEntryFor(const PitTable& pit, const FirmwareInfo& image)
{
    // Only the first entry of a name counts, and only with a partition.
    for (const std::string& name : lookupNames(image)) {
        const PARTITIONINFO* entry = firstEntryNamed(pit, name);
        if (entry && entry->partitionId >= 0) return entry;
    }
    return nullptr;
}

bool FirmwareRun::assignPartitions(const PitTable& pit, Reporter& reporter)
{
    for (PlannedImage& image : mImages) {
        // The first entry of each name gives its words, even one without a
        // partition (which leaves the image unassigned).
        for (const std::string& name : lookupNames(image.listed())) {
            if (const PARTITIONINFO* entry = firstEntryNamed(pit, name)) {
                image.binaryType = static_cast<int32_t>(entry->binaryType);
                image.deviceType = static_cast<int32_t>(entry->deviceType);
                image.partitionId = entry->partitionId;
            }
            if (image.partitionId >= 0) break;
        }
        if (image.partitionId >= 0) continue;
        reporter.print(FirmwareData::TAG, "Unassigned file : " + image.listed().name);
        return false;
    }
    return true;
}

void FirmwareRun::addSentBytes(int32_t bytes, Reporter& reporter)
{
    const int64_t before = mSentBytes;
    mSentBytes += bytes;
    const int64_t onePercent = mTotalBytes / 100;
    auto percentOf = [&](int64_t sent) -> int {
        if (onePercent > 0) return static_cast<int>(sent / onePercent);
        // A total below 100 bytes: report the true share, never above 100.
        if (mTotalBytes <= 0 || sent >= mTotalBytes) return 100;
        return static_cast<int>(sent * 100 / mTotalBytes);
    };
    const int now = percentOf(mSentBytes);
    if (now != percentOf(before)) reporter.progress(now, true);
    reporter.sent(mSentBytes, mTotalBytes);
}

} // namespace tavi
