/*
 * Prints, without any device, what the firmware set's listing holds: per package how it was
 * checked, then each of its images with size, kind and target partition. report() takes partitions
 * from the set's own PIT when that PIT loads. It decides which images are sent by applying the
 * download list to a FirmwareRun built from the set. Output is either plain lines through show()
 * or JSON records through Log::emit, chosen by Log::recordMode(), and refusals and the summary
 * record come last. The verdictRecord helpers build per-package records and share checkText with
 * the listing.
 */
#include "cli/PackageInspector.h"

#include <cstdio>
#include <map>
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

namespace tavi {

namespace {

// Copies a fixed-size char field up to its first NUL, or all size bytes when it has none, so a
// name that fills its whole field is still bounded by size.
std::string fieldText(const char* field, size_t size)
{
    size_t length = 0;
    while (length < size && field[length] != '\0') ++length;
    return std::string(field, length);
}

// One row of a package's listing, filled by report(); for an ordinary image exactly one branch of
// the lookup sets either partition or note, never both.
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
    // Every plain line of the listing goes through visibleText, including names read from the
    // packages.
    std::printf("%s\n", visibleText(line).c_str());
}

// Example: "  boot.img  1048576 bytes  LZ4 (2097152 bytes decompressed)  -> BOOT"; the
// decompressed size appears only for LZ4, the arrow only with a partition, and the note only when
// set.
std::string describe(const ImageLine& image)
{
    std::string line = "  " + image.name + "  " + std::to_string(image.size) + " bytes  " + image.kind;
    if (image.kind == "LZ4") line += " (" + std::to_string(image.contentSize) + " bytes decompressed)";
    if (!image.partition.empty()) line += "  -> " + image.partition;
    if (!image.note.empty()) line += "  (" + image.note + ")";
    return line;
}

// The line that ends the story of a refused package: its reason, its code
// and what to do.
std::string refusedLine(const FirmwareData::PackageRefusal& refusal)
{
    return refusal.path + " : refused (" + refusal.error.code() + "): " + refusal.error.detail() + " -- "
        + refusal.error.advice();
}

} // namespace

std::string PackageInspector::checkText(const std::string& method)
{
    // Any method string not matched here, "PIT" included, reads as "a PIT file", which the PIT
    // entry that report() adds relies on.
    return method == "signed manifest" ? "verified by its signed manifest"
        : method == "MD5 trailer"      ? "verified by its MD5 trailer"
        : method == "unchecked"        ? "listed unchecked (no MD5 trailer, no verified manifest)"
        : method == "raw image"        ? "a raw image (nothing to verify)"
                                       : "a PIT file";
}

JsonRecord PackageInspector::verdictRecord(const FirmwareData::PackageCheck& check)
{
    // An accepted package always carries code "ok" and no advice field; its detail is checkText of
    // its method.
    return std::move(JsonRecord("verdict")
                         .text("name", check.path)
                         .text("slot", check.slot)
                         .text("verdict", "accepted")
                         .text("code", "ok")
                         .text("detail", checkText(check.method)));
}

JsonRecord PackageInspector::verdictRecord(const FirmwareData::PackageRefusal& refusal)
{
    return std::move(JsonRecord("verdict")
                         .text("name", refusal.path)
                         .text("slot", refusal.slot)
                         .text("verdict", "refused")
                         .text("code", refusal.error.code())
                         .text("advice", refusal.error.advice())
                         .text("detail", refusal.error.detail()));
}

int PackageInspector::report() const
{
    const std::vector<FirmwareData::PackageCheck>& packages = mFirmware.packageChecks();
    const std::vector<FirmwareData::PackageRefusal>& refused = mFirmware.refusedPackages();
    // In record mode the last record counts the packages, and by code the
    // refused ones.
    const auto summary = [&](int64_t accepted) {
        if (!Log::recordMode()) return;
        // std::map keeps the failure counts ordered by code, so the record lists them in a stable
        // order.
        std::map<std::string, int64_t> failures;
        for (const FirmwareData::PackageRefusal& refusal : refused) ++failures[refusal.error.code()];
        JsonRecord record("summary");
        record.number("accepted", accepted).number("refused", static_cast<int64_t>(refused.size()));
        // The failures field appears only when something was refused.
        if (!refused.empty()) record.counts("failures", {failures.begin(), failures.end()});
        Log::emit(record);
    };
    const auto endWithRefusals = [&] {
        // Only in plain mode do refused packages close the listing with one line each; in record
        // mode only the summary counts them.
        if (Log::recordMode()) return;
        for (const FirmwareData::PackageRefusal& refusal : refused) show(refusedLine(refusal));
    };
    // With neither a package nor a PIT there is nothing to list, so the exit status is 1; the hint
    // is printed only when nothing was refused, since the refusal lines already say what went
    // wrong.
    if (packages.empty() && mFirmware.pitData().empty()) {
        if (refused.empty()) Log::print("MAIN", "nothing to check: name packages with -b, -a, -c, -s or -u");
        endWithRefusals();
        summary(0);
        return 1;
    }

    // The PIT the set would send, if any, gives the partitions.
    PitTable pit;
    // havePit is false when the set has no PIT or its bytes fail to load, and images then get the
    // "device's PIT decides" note instead of a partition.
    const bool havePit = !mFirmware.pitData().empty() && pit.load(mFirmware.pitData().data(), mFirmware.pitData().size());
    // What the download list leaves of the set.
    FirmwareRun sent(mFirmware);
    // Applying the download list to this copy marks exactly what a download would send, while
    // mFirmware itself is only read.
    sent.applyDownloadList();
    const auto isSent = [&](const FirmwareInfo& image) {
        // Images are matched by path and offset, not by name, with a linear scan over the kept
        // images for each item.
        for (size_t i = 0; i < sent.imageCount(); ++i) {
            const FirmwareInfo& kept = sent.imageAt(i).listed();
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
            // Order matters: an unsent image is reported as unsent even when a PIT could place it,
            // and the PIT lookup runs only for images that would be sent.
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
        // The PIT row joins the package whose path is the PIT's path, after that package's images.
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
    // The PIT gets its own entry only when no listed package has the PIT's path; otherwise
    // imagesOf already shows it under that package. Example: packages a.tar and b.tar with a PIT
    // from x.pit give three entries, and x.pit holds only the PIT row.
    for (const FirmwareData::PackageCheck& package : packages) pitFile = pitFile && package.path != mFirmware.pitPath();
    if (pitFile) shown.push_back({mFirmware.pitPath(), "PIT file", "PIT"});

    for (const FirmwareData::PackageCheck& package : shown) {
        const std::vector<ImageLine> images = imagesOf(package.path);
        // In record mode each package gives one "package" record carrying the key fingerprint,
        // then one "image" record per row; partition is always present, empty when unknown.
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
        show(package.path + " : " + checkText(package.method));
        for (const ImageLine& image : images) show(describe(image));
    }
    // The verified model and key lines are written only in plain mode.
    if (mFirmware.hasVerifiedModel() && !Log::recordMode()) show("verified model : " + mFirmware.manifestModel());
    if (!Log::recordMode()) {
        show(fingerprint.empty() ? "verification key : none (this build has no verification key: no signed manifest verifies)"
                                 : "verification key : SHA-256 fingerprint " + fingerprint);
    }
    endWithRefusals();
    // accepted counts the shown entries, so a separate PIT file counts as one; the status is 0
    // once anything was listed, even if other packages were refused.
    summary(static_cast<int64_t>(shown.size()));
    return 0;
}

} // namespace tavi
