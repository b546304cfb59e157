#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/Error.h"
#include "base/Sizes.h"
#include "package/FirmwareInfo.h"

namespace tavi {

class Reporter;

// The finished firmware set of a download: the five package slots, the
// images found in them, the PIT to send, the validation PIT, the option
// flags and the verified manifest model. A FirmwareBuilder lists the
// packages and makes it (or a front end that lists its images itself gives
// its Parts); nothing changes it after. Every run shares it by const
// reference and keeps what it decides itself in a FirmwareRun.
class FirmwareData {
public:
    static const std::string TAG;

    // Largest PIT a device keeps, and so the largest PIT file taken.
    static constexpr int64_t MAX_PIT_SIZE = Sizes::LARGEST_PIT;
    // The verified model after a package failed its manifest check or named
    // another model than the packages before it.
    static const std::string NOT_APPLIED;

    // The parts of a set found by other means, for a front end that lists
    // its images itself (an embedding program, or a tool that drives an
    // emulated device). Nothing is read or checked here: the images are
    // taken as they are, and the total is the sum of their sizes (an LZ4
    // image counts its content size).
    struct Parts {
        std::vector<FirmwareInfo> images;
        // The images a run sends; empty: all of them.
        std::vector<std::string> downloadList;
        // "" when no manifest was checked, NOT_APPLIED when one failed.
        std::string verifiedModel;
        // The PIT to send (empty: none), the file it was found in and where.
        std::vector<char> pit;
        std::string pitPath;
        int64_t pitOffset = 0;
        // The -V PIT the device's PIT must equal, and its file.
        std::vector<char> homeValidationPit;
        std::string homeValidationPitPath;
        bool nandErase = false;
        bool optionLock = false;
    };

    FirmwareData();
    explicit FirmwareData(Parts parts);
    FirmwareData(const FirmwareData& other);
    FirmwareData& operator=(const FirmwareData& other);
    FirmwareData(FirmwareData&& other) noexcept;
    FirmwareData& operator=(FirmwareData&& other) noexcept;
    ~FirmwareData();

    // ---- What was listed ----
    bool getNandErase() const { return mNandErase; }
    bool getOptionLock() const { return mOptionLock; }

    // How a package of the set was checked when it was listed.
    struct PackageCheck {
        std::string path;
        std::string method;  // "signed manifest", "MD5 trailer", "unchecked", "raw image"
        // The slot it was added to ("BL", "AP", "CP", "CSC", "UMS"; "PIT"
        // for the -p file); "" where the set was made from parts.
        std::string slot;
    };
    // One per package or raw image listed, in the order they were added.
    const std::vector<PackageCheck>& packageChecks() const { return mPackageChecks; }
    // A package (or PIT file) that was refused, with why: its cause
    // (package_damaged, package_unreadable, ...) and the detail.
    struct PackageRefusal {
        std::string path;
        std::string slot;
        tavi::Error error;
    };
    // One per add or set call that failed, in order.
    const std::vector<PackageRefusal>& refusedPackages() const { return mRefusals; }
    // The package listed in slot ("BL", "AP", "CP", "CSC" or "UMS"); "" when
    // none was.
    const std::string& slotPath(const std::string& slot) const;

    const std::vector<FirmwareInfo>& items() const { return mItems; }
    size_t itemCount() const { return mItems.size(); }
    const FirmwareInfo& itemAt(size_t index) const { return mItems.at(index); }
    // The image bytes of every image listed (an LZ4 image: its content).
    int64_t totalBytes() const { return mTotalBytes; }
    // The download list of the packages: the images a run sends (all when
    // empty).
    const std::vector<std::string>& downloadList() const { return mDownloadList; }

    // The PIT to send, read once when it was listed (empty: none), the file
    // it was found in and where in that file.
    const std::vector<char>& pitData() const { return mPitData; }
    int64_t pitSize() const { return mPitSize; }
    const std::string& pitPath() const { return mPitPath; }
    int64_t pitOffset() const { return mPitOffset; }
    // The -V PIT, read once when it was set.
    const std::vector<char>& homeValidationPit() const { return mHomeValidationPit; }
    const std::string& homeValidationPitPath() const { return mHomeValidationPitPath; }

    // The model the packages' manifests name: "" when none was checked,
    // NOT_APPLIED when one failed or two disagreed.
    const std::string& manifestModel() const { return mManifestModel; }
    bool hasVerifiedModel() const;
    // Whether the device's model is the verified one; reports the mismatch.
    bool checkDeviceModel(const std::string& deviceModel, Reporter& reporter) const;

private:
    // The builder alone fills a set, once, as it hands it over.
    friend class FirmwareBuilder;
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
    std::vector<PackageCheck> mPackageChecks;
    std::vector<PackageRefusal> mRefusals;
};

} // namespace tavi
