#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Sizes.h"
#include "package/FirmwareInfo.h"

class ListedFile;
class PitTable;
struct __PARTITIONINFO_TAG_DUMMY;
typedef struct __PARTITIONINFO_TAG_DUMMY PARTITIONINFO;
class SpanDigests;
class Tar;
struct TarEntry;

// The firmware inputs and options of one download run: the five package
// slots, the images found in them, the PIT to send, the validation PIT, the
// option flags, the byte counters and the verified manifest model.
class FirmwareData {
public:
    static const std::string TAG;

    FirmwareData();
    FirmwareData(const FirmwareData& other);
    FirmwareData& operator=(const FirmwareData& other) = default;
    virtual ~FirmwareData();

    bool addBL(const std::string& path);
    bool addAP(const std::string& path);
    bool addCP(const std::string& path);
    bool addCSC(const std::string& path);
    bool addUMS(const std::string& path);
    // Adds a package already open (a .tar, .tar.md5 or raw image) to slot
    // ("BL", "AP", "CP", "CSC" or "UMS"): its checks and its listing read
    // that open file, never what its path names later.
    bool addOpened(const std::string& slot, const std::shared_ptr<const ListedFile>& file);

    void setNandErase(bool on) { mNandErase = on; }
    bool getNandErase() const { return mNandErase; }
    void setOptionLock(bool on) { mOptionLock = on; }
    bool getOptionLock() const { return mOptionLock; }
    bool setHomeValidationPit(const std::string& path);
    bool setPitFile(const std::string& path);

    // How a package of the set was checked when it was listed.
    struct PackageCheck {
        std::string path;
        std::string method;  // "signed manifest", "MD5 trailer", "unchecked", "raw image"
    };
    // One per package or raw image listed, in the order they were added.
    const std::vector<PackageCheck>& packageChecks() const { return mPackageChecks; }

    size_t itemCount() const { return mItems.size(); }
    const FirmwareInfo& itemAt(size_t index) const { return mItems.at(index); }

    bool parseBinary(const std::string& path);
    bool parseBinaryInternal(const std::string& path);
    bool parseBIN(const std::string& path, int64_t trailer);
    bool parseTAR(const std::string& path, int unused);
    // Lists a tar archive opened for the listing; with digests every byte
    // read (headers, PIT, download list) is checked against them.
    bool parseTAR(const std::shared_ptr<const ListedFile>& file, const std::shared_ptr<const SpanDigests>& digests);
    bool parseLZ4FrameHeader(const char* header, FirmwareInfo& info);
    void extractGzipFile(const std::string& in, const std::string& out);
    bool verifyMD5(const std::string& path);
    bool verifySHA256(const std::string& path);
    // The same checks on a file opened for the listing, recording the
    // digests of its spans as they read it.
    bool verifyMD5(const ListedFile& file, SpanDigests* digests);
    bool verifySHA256(const ListedFile& file, SpanDigests* digests);

    // Used by the download engine.
    void applyDownloadList();
    bool hasVerifiedModel() const;
    bool checkDeviceModel(const std::string& deviceModel) const;
    void addSentBytes(int32_t bytes);
    // The bytes sent so far in this run.
    int64_t sentBytes() const { return mSentBytes; }
    bool assignPartitions(const PitTable& pit);
    // The PIT entry an image goes to, by its name (an LZ4 image by the name
    // of the image it holds, an .img also as <name>.img.ext4); null when
    // the PIT has none.
    static const PARTITIONINFO* partitionEntryFor(const PitTable& pit, const FirmwareInfo& image);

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
    int64_t mSentBytes = 0;
    std::string mManifestModel;
    std::vector<FirmwareInfo> mItems;
    std::vector<std::string> mDownloadList;
    // The PIT to send (mPitSize bytes) and the -V PIT, read once when the
    // firmware set is listed; the run sends and compares these copies.
    std::vector<char> mPitData;
    std::vector<char> mHomeValidationPit;

    // Largest PIT a device keeps, and so the largest PIT file taken.
    static constexpr int64_t MAX_PIT_SIZE = Sizes::LARGEST_PIT;

private:
    std::vector<PackageCheck> mPackageChecks;
    enum class Slot { BL, AP, CP, CSC, UMS };
    bool addPackage(Slot slot, const std::string& path);
    bool addPackage(Slot slot, const std::string& path, const std::function<bool()>& parse);
    bool parseListed(const std::shared_ptr<const ListedFile>& file);
    bool parseBIN(const std::shared_ptr<const ListedFile>& file, int64_t trailer);
    bool readDownloadList(Tar& tar, const TarEntry& entry);
    bool addTarImage(Tar& tar, const TarEntry& entry, const std::shared_ptr<const ListedFile>& file,
                     const std::shared_ptr<const SpanDigests>& digests);
    bool readPitMember(Tar& tar, const TarEntry& entry, const std::string& path);
    // Checks a PIT to send: size and magic; false, with the reason
    // printed, when it is no partition table.
    bool acceptPit(const std::string& source, const std::vector<char>& bytes, int64_t size);
    // Adds an image's size to the run's total; false, with the total
    // unchanged, when the sum would no longer fit in it.
    bool addToTotal(uint64_t bytes);
};
