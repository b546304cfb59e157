#include "cli/PackageInspector.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "format/PARTITIONINFO.h"
#include "format/PitTable.h"
#include "log/JsonRecord.h"
#include "log/Log.h"
#include "log/VisibleText.h"
#include "package/FirmwareData.h"
#include "package/FirmwareRun.h"
#include "verify/Manifest.h"

namespace {

std::string fieldText(const char* field, size_t size)
{
    size_t length = 0;
    while (length < size && field[length] != '\0') ++length;
    return std::string(field, length);
}

struct ImageLine {
    std::string name;
    int64_t size = 0;
    std::string kind;          // "raw", "LZ4" or "PIT"
    int64_t contentSize = 0;   // an LZ4 image's size decompressed
    std::string partition;     // "" when none is known
    std::string note;          // why it has no partition, or is not sent
    bool sent = true;
};

void show(const std::string& line)
{
    std::printf("%s\n", visibleText(line).c_str());
}

std::string describe(const ImageLine& image)
{
    std::string line = "  " + image.name + "  " + std::to_string(image.size) + " bytes  " + image.kind;
    if (image.kind == "LZ4") line += " (" + std::to_string(image.contentSize) + " bytes decompressed)";
    if (!image.partition.empty()) line += "  -> " + image.partition;
    if (!image.note.empty()) line += "  (" + image.note + ")";
    return line;
}

} // namespace

int PackageInspector::report() const
{
    const std::vector<FirmwareData::PackageCheck>& packages = mFirmware.packageChecks();
    if (packages.empty() && mFirmware.pitData().empty()) {
        Log::print("MAIN", "nothing to check: name packages with -b, -a, -c, -s or -u");
        return 1;
    }

    // The PIT the set would send, if any, gives the partitions.
    PitTable pit;
    const bool havePit = !mFirmware.pitData().empty() && pit.load(mFirmware.pitData().data(), mFirmware.pitData().size());
    // What the download list leaves of the set.
    FirmwareRun sent(mFirmware);
    sent.applyDownloadList();
    const auto isSent = [&](const FirmwareInfo& image) {
        for (size_t i = 0; i < sent.imageCount(); ++i) {
            const FirmwareInfo& kept = sent.imageAt(i);
            if (kept.path == image.path && kept.offset == image.offset) return true;
        }
        return false;
    };

    const auto imagesOf = [&](const std::string& path) {
        std::vector<ImageLine> images;
        for (size_t i = 0; i < mFirmware.itemCount(); ++i) {
            const FirmwareInfo& item = mFirmware.itemAt(i);
            if (item.path != path) continue;
            ImageLine image;
            image.name = item.name;
            image.size = item.size;
            image.kind = item.lz4.compressed ? "LZ4" : "raw";
            image.contentSize = item.lz4.contentSize;
            image.sent = isSent(item);
            if (!image.sent) {
                image.note = "not in the package's download list: not sent";
            } else if (!havePit) {
                image.note = "no PIT at hand: the device's PIT decides";
            } else if (const PARTITIONINFO* entry = FirmwareRun::partitionEntryFor(pit, item)) {
                image.partition = fieldText(entry->entryName, sizeof entry->entryName);
            } else {
                image.note = "no partition of the PIT takes it";
            }
            images.push_back(image);
        }
        if (!mFirmware.pitData().empty() && mFirmware.pitPath() == path) {
            ImageLine image;
            image.name = "PIT";
            image.size = static_cast<int64_t>(mFirmware.pitData().size());
            image.kind = "PIT";
            image.note = "sent to the device";
            images.push_back(image);
        }
        return images;
    };

    // The key that verified (or would have verified) the manifests.
    const std::string fingerprint = Manifest::keyFingerprint();

    std::vector<FirmwareData::PackageCheck> shown = packages;
    bool pitFile = !mFirmware.pitData().empty();
    for (const FirmwareData::PackageCheck& package : packages) pitFile = pitFile && package.path != mFirmware.pitPath();
    if (pitFile) shown.push_back({mFirmware.pitPath(), "PIT file"});

    for (const FirmwareData::PackageCheck& package : shown) {
        const std::vector<ImageLine> images = imagesOf(package.path);
        if (Log::recordMode()) {
            Log::emit(JsonRecord("package")
                          .text("path", package.path)
                          .text("check", package.method)
                          .number("images", static_cast<int64_t>(images.size()))
                          .text("verificationKey", fingerprint));
            for (const ImageLine& image : images) {
                JsonRecord record("image");
                record.text("package", package.path).text("name", image.name).number("size", image.size).text("kind", image.kind);
                if (image.kind == "LZ4") record.number("contentSize", image.contentSize);
                record.text("partition", image.partition).boolean("sent", image.sent);
                if (!image.note.empty()) record.text("note", image.note);
                Log::emit(record);
            }
            continue;
        }
        std::string how = package.method == "signed manifest" ? "verified by its signed manifest"
            : package.method == "MD5 trailer"                 ? "verified by its MD5 trailer"
            : package.method == "unchecked"                   ? "listed unchecked (no MD5 trailer, no verified manifest)"
            : package.method == "raw image"                   ? "a raw image (nothing to verify)"
                                                              : "a PIT file";
        show(package.path + " : " + how);
        for (const ImageLine& image : images) show(describe(image));
    }
    if (mFirmware.hasVerifiedModel() && !Log::recordMode()) show("verified model : " + mFirmware.manifestModel());
    if (!Log::recordMode()) {
        show(fingerprint.empty() ? "verification key : none (this build has no verification key: no signed manifest verifies)"
                                 : "verification key : SHA-256 fingerprint " + fingerprint);
    }
    return 0;
}
