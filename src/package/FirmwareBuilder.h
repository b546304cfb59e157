#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Error.h"
#include "package/FirmwareData.h"
#include "package/FirmwareInfo.h"

namespace tavi {

class ListedFile;
class Reporter;
class SpanDigests;
class Tar;
struct TarEntry;

// Lists the packages of a download, one add or set call after another, and
// hands over the finished firmware set. Each call reports what it checks and
// why it refuses to the reporter it is given. What was listed so far can be
// read while listing goes on (a front end tells each package's verdict as it
// is listed); runs take only the set build() makes, which never changes.
// A builder can be copied to list on from the same point.
class FirmwareBuilder {
public:
    FirmwareBuilder();
    FirmwareBuilder(const FirmwareBuilder& other);
    FirmwareBuilder& operator=(const FirmwareBuilder& other);
    FirmwareBuilder(FirmwareBuilder&& other) noexcept;
    FirmwareBuilder& operator=(FirmwareBuilder&& other) noexcept;
    ~FirmwareBuilder();

    // ---- Listing ----
    bool addBL(const std::string& path, Reporter& reporter);
    bool addAP(const std::string& path, Reporter& reporter);
    bool addCP(const std::string& path, Reporter& reporter);
    bool addCSC(const std::string& path, Reporter& reporter);
    bool addUMS(const std::string& path, Reporter& reporter);
    // Adds a package already open (a .tar, .tar.md5 or raw image) to slot
    // ("BL", "AP", "CP", "CSC" or "UMS"): its checks and its listing read
    // that open file, never what its path names later.
    bool addOpened(const std::string& slot, const std::shared_ptr<const ListedFile>& file, Reporter& reporter);
    void setNandErase(bool on) { mNandErase = on; }
    void setOptionLock(bool on) { mOptionLock = on; }
    bool setHomeValidationPit(const std::string& path, Reporter& reporter);
    bool setPitFile(const std::string& path, Reporter& reporter);

    // ---- What was listed so far ----
    // One per package or raw image listed, in the order they were added.
    const std::vector<FirmwareData::PackageCheck>& packageChecks() const { return mPackageChecks; }
    // One per add or set call that failed, in order.
    const std::vector<FirmwareData::PackageRefusal>& refusedPackages() const { return mRefusals; }
    // The package listed in slot; "" when none was.
    const std::string& slotPath(const std::string& slot) const;
    // The model the manifests checked so far name: "" when none was
    // checked, NOT_APPLIED when one failed or two disagreed.
    const std::string& manifestModel() const { return mManifestModel; }

    // The set as listed so far. The builder may go on listing; the set
    // made here stays as it is.
    FirmwareData build() const;

private:
    enum class Slot { BL, AP, CP, CSC, UMS };
    // The reporter of the listing call under way, for the steps it takes.
    class Listing;
    Reporter& reporter() const { return *mReporter; }
    bool addPackage(Slot slot, const std::string& path);
    bool addPackage(Slot slot, const std::string& path, const std::function<bool()>& parse);
    // Keeps why the package being added is refused (the first reason
    // met while adding it counts); returns false, for a step to return.
    bool refuse(tavi::Cause cause, const std::string& detail);
    bool refuse(const tavi::Error& error);
    // Records the refusal of path in slot with the reason kept (or
    // fallback when none was).
    void recordRefusal(const std::string& slot, const std::string& path, const tavi::Error& fallback);
    bool parseBinary(const std::string& path);
    bool parseBinaryInternal(const std::string& path);
    bool parseListed(const std::shared_ptr<const ListedFile>& file);
    bool parseBIN(const std::shared_ptr<const ListedFile>& file, int64_t trailer);
    // Lists a tar archive opened for the listing; with digests every byte
    // read (headers, PIT, download list) is checked against them.
    bool parseTAR(const std::shared_ptr<const ListedFile>& file, const std::shared_ptr<const SpanDigests>& digests);
    bool parseLz4Frame(const char* header, size_t length, FirmwareInfo& info);
    // The manifest check of a file opened for the listing, recording the
    // digests of its spans as it reads it; it also ties the run to one model.
    bool verifySHA256(const ListedFile& file, SpanDigests* digests);
    bool readDownloadList(Tar& tar, const TarEntry& entry);
    bool addTarImage(Tar& tar, const TarEntry& entry, const std::shared_ptr<const ListedFile>& file,
                     const std::shared_ptr<const SpanDigests>& digests);
    bool readPitMember(Tar& tar, const TarEntry& entry, const std::string& path);
    // Checks a PIT to send: size and magic; false, with the reason
    // reported, when it is no partition table.
    bool acceptPit(const std::string& source, const std::vector<char>& bytes, int64_t size);
    // Adds an image's size to the set's total; false, with the total
    // unchanged, when the sum would no longer fit in it.
    bool addToTotal(uint64_t bytes);

    std::string mBLPath;
    std::string mAPPath;
    std::string mCPPath;
    std::string mCSCPath;
    std::string mUMSPath;
    std::string mPitPath;
    std::string mHomeValidationPitPath;
    bool mNandErase = false;
    bool mOptionLock = false;
    int64_t mPitSize = 0;
    int64_t mPitOffset = 0;
    int64_t mTotalBytes = 0;
    std::string mManifestModel;
    std::vector<FirmwareInfo> mItems;
    std::vector<std::string> mDownloadList;
    std::vector<char> mPitData;
    std::vector<char> mHomeValidationPit;
    std::vector<FirmwareData::PackageCheck> mPackageChecks;
    std::vector<FirmwareData::PackageRefusal> mRefusals;
    // Why the package being added is refused, while it is added.
    tavi::Error mFailure;
    // Where the listing call under way reports; null between calls.
    Reporter* mReporter = nullptr;
};

} // namespace tavi
