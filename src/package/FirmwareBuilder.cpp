/*
 * Collects the packages, PIT files and download list of one firmware set, checking each as it is
 * added, and build() hands the result over as a FirmwareData. Each add call installs its reporter
 * for the call and picks a reader from the last four characters of the name, looking past a .md5
 * suffix and after .gz or .tgz extraction. The reader lists the images inside with their sizes,
 * offsets, file and digests. A failing step keeps only its first reason in mFailure through
 * refuse, and the add call turns that into one entry of mRefusals through recordRefusal, clearing
 * it for the next add. The running byte total and the manifest model carry over from package to
 * package, so the order of adds affects both.
 */
#include "package/FirmwareBuilder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/Sizes.h"
#include "base/ByteOrder.h"
#include "base/TaviException.h"
#include "format/GzipExtractor.h"
#include "format/Lz4FrameHeader.h"
#include "format/PitTable.h"
#include "format/Tar.h"
#include "io/BaseName.h"
#include "io/ListedFile.h"
#include "io/SpanDigests.h"
#include "log/Reporter.h"
#include "log/LogTags.h"
#include "verify/Manifest.h"
#include "verify/Md5Trailer.h"

namespace tavi {

namespace {

// What the listing says it as, and what it measures against, are the set's.
const std::string& TAG = FirmwareData::TAG;
const std::string& NOT_APPLIED = FirmwareData::NOT_APPLIED;
constexpr int64_t MAX_PIT_SIZE = FirmwareData::MAX_PIT_SIZE;

// Kind keys: the last four characters of a package name, upper-cased.
const std::string KEY_MD5 = ".MD5";
const std::string KEY_TAR = ".TAR";
const std::string KEY_BIN = ".BIN";
const std::string KEY_IMG = ".IMG";
const std::string KEY_EXT4 = "EXT4";

// A download list names a few dozen images.
constexpr int64_t DOWNLOAD_LIST_LIMIT = 1048576;

// Changes ASCII letters only. Other bytes, UTF-8 included, stay as they are, which is all the kind
// keys need.
std::string upper(std::string text)
{
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// The file at path opened for the listing, or null with the reason printed
// and kept in reason.
std::shared_ptr<const ListedFile> openListed(const std::string& path, std::string& reason, Reporter& reporter)
{
    std::shared_ptr<const ListedFile> file = ListedFile::open(path, reason);
    if (!file) reporter.print(FirmwareData::TAG, reason);
    return file;
}

const char* slotName(int slot)
{
    static const char* const names[] = {"BL", "AP", "CP", "CSC", "UMS"};
    // Indexed by the Slot value as an int, so slot must lie in 0 to 4.
    return names[slot];
}

// Compared with the first four bytes of a PIT, read as a little-endian 32-bit value in acceptPit.
constexpr uint32_t PIT_MAGIC = 0x12349876;

} // namespace

// Holds the reporter of one listing call while it runs.
class FirmwareBuilder::Listing {
public:
    // Swaps in the call's reporter and keeps the previous one. A nested listing call, or one left
    // through an exception, therefore restores exactly what was there before.
    Listing(FirmwareBuilder& firmware, Reporter& reporter) : mFirmware(firmware), mPrevious(firmware.mReporter)
    {
        mFirmware.mReporter = &reporter;
    }
    ~Listing() { mFirmware.mReporter = mPrevious; }
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;

private:
    FirmwareBuilder& mFirmware;
    Reporter* mPrevious;
};

FirmwareBuilder::FirmwareBuilder() = default;
FirmwareBuilder::FirmwareBuilder(const FirmwareBuilder& other) = default;
FirmwareBuilder& FirmwareBuilder::operator=(const FirmwareBuilder& other) = default;
FirmwareBuilder::FirmwareBuilder(FirmwareBuilder&& other) noexcept = default;
FirmwareBuilder& FirmwareBuilder::operator=(FirmwareBuilder&& other) noexcept = default;
FirmwareBuilder::~FirmwareBuilder() = default;

// Copies the builder's fields, so the builder may keep adding and build again. Each set reflects
// the state at the moment of its call.
FirmwareData FirmwareBuilder::build() const
{
    FirmwareData set;
    set.mBLPath = mBLPath;
    set.mAPPath = mAPPath;
    set.mCPPath = mCPPath;
    set.mCSCPath = mCSCPath;
    set.mUMSPath = mUMSPath;
    set.mPitPath = mPitPath;
    set.mHomeValidationPitPath = mHomeValidationPitPath;
    set.mNandErase = mNandErase;
    set.mOptionLock = mOptionLock;
    set.mPitSize = mPitSize;
    set.mPitOffset = mPitOffset;
    set.mTotalBytes = mTotalBytes;
    set.mManifestModel = mManifestModel;
    set.mItems = mItems;
    set.mDownloadList = mDownloadList;
    set.mPitData = mPitData;
    set.mHomeValidationPit = mHomeValidationPit;
    set.mPackageChecks = mPackageChecks;
    set.mRefusals = mRefusals;
    return set;
}

const std::string& FirmwareBuilder::slotPath(const std::string& slot) const
{
    // A static empty string, so an unknown slot name still returns a reference that stays valid
    // after the call.
    static const std::string none;
    if (slot == "BL") return mBLPath;
    if (slot == "AP") return mAPPath;
    if (slot == "CP") return mCPPath;
    if (slot == "CSC") return mCSCPath;
    if (slot == "UMS") return mUMSPath;
    return none;
}

bool FirmwareBuilder::addBL(const std::string& path, Reporter& reporter)
{
    // Lives until the return, so every line that addPackage and its readers report goes to this
    // call's reporter.
    Listing listing(*this, reporter);
    return addPackage(Slot::BL, path);
}

bool FirmwareBuilder::addAP(const std::string& path, Reporter& reporter)
{
    Listing listing(*this, reporter);
    return addPackage(Slot::AP, path);
}

bool FirmwareBuilder::addCP(const std::string& path, Reporter& reporter)
{
    Listing listing(*this, reporter);
    return addPackage(Slot::CP, path);
}

bool FirmwareBuilder::addCSC(const std::string& path, Reporter& reporter)
{
    Listing listing(*this, reporter);
    return addPackage(Slot::CSC, path);
}

bool FirmwareBuilder::addUMS(const std::string& path, Reporter& reporter)
{
    Listing listing(*this, reporter);
    return addPackage(Slot::UMS, path);
}

bool FirmwareBuilder::addOpened(const std::string& slotName, const std::shared_ptr<const ListedFile>& file,
                             Reporter& reporter)
{
    Listing listing(*this, reporter);
    // An unknown slot name returns false before anything is recorded, and so does a null file.
    // Neither case adds an entry to mRefusals.
    Slot slot = Slot::UMS;
    if (slotName == "BL") slot = Slot::BL;
    else if (slotName == "AP") slot = Slot::AP;
    else if (slotName == "CP") slot = Slot::CP;
    else if (slotName == "CSC") slot = Slot::CSC;
    else if (slotName != "UMS") return false;
    if (!file) return false;
    // An opened file goes straight to parseListed. There is no .gz or .tgz extraction and no
    // second open by name, as parseBinary would do.
    return addPackage(slot, file->path(), [&] { return parseListed(file); });
}

bool FirmwareBuilder::addPackage(Slot slot, const std::string& path)
{
    return addPackage(slot, path, [&] { return parseBinary(path); });
}

bool FirmwareBuilder::addPackage(Slot slot, const std::string& path, const std::function<bool()>& parse)
{
    const std::string slotText = slotName(static_cast<int>(slot));
    // Cleared first, so a reason left over from an earlier add cannot be taken for this one.
    mFailure = tavi::Error();
    if (path.empty()) {
        recordRefusal(slotText, path, tavi::Error(tavi::Cause::PackageUnreadable, "no package named"));
        return false;
    }

    bool ok = false;
    try {
        ok = parse();
    } catch (const TaviException& e) {
        std::string reason = e.what();
        if (reason.empty()) reason = "unexpected error";
        reporter().print(TAG, path + " : " + reason);
        // A TaviException keeps its own cause unless that cause is Unexpected, which is reported
        // as a damaged package. Because refuse keeps only the first reason, one recorded earlier
        // in the parse still wins.
        refuse(e.cause() == tavi::Cause::Unexpected ? tavi::Cause::PackageDamaged : e.cause(), path + " : " + reason);
        ok = false;
    } catch (const std::exception& e) {
        // Nothing that goes wrong while reading a package may end the
        // program: it is a failed add, named with its reason.
        std::string reason = e.what();
        if (reason.empty()) reason = "unexpected error";
        reporter().print(TAG, path + " : " + reason);
        refuse(tavi::Cause::PackageDamaged, path + " : " + reason);
        ok = false;
    }

    if (!ok) {
        // This generic reason is only the fallback: recordRefusal prefers the first reason a
        // reader gave to refuse, then clears it.
        recordRefusal(slotText, path,
                      tavi::Error(tavi::Cause::PackageDamaged, "not a package tavi4 can list (.tar, .tar.md5, .bin, .img)"));
        // A failed UMS package shows only as a debug line, while a failure in any other slot is
        // printed.
        if (slot == Slot::UMS) {
            reporter().debug(TAG, "Fail parse " + path);
        } else {
            reporter().print(TAG, "Fail parse " + path);
        }
        return false;
    }

    // The check the listing just recorded is this slot's.
    if (!mPackageChecks.empty() && mPackageChecks.back().path == path && mPackageChecks.back().slot.empty()) {
        mPackageChecks.back().slot = slotText;
    }
    // The slot's path is set only after a successful parse, so a failed add keeps the path of any
    // earlier package in that slot.
    switch (slot) {
    case Slot::BL: mBLPath = path; break;
    case Slot::AP: mAPPath = path; break;
    case Slot::CP: mCPPath = path; break;
    case Slot::CSC: mCSCPath = path; break;
    case Slot::UMS: mUMSPath = path; break;
    }
    return true;
}

bool FirmwareBuilder::parseBinary(const std::string& path)
{
    // Too short to hold a four-character kind key.
    if (path.size() <= 3) return false;
    // Whatever its kind, a path that is no regular file that can be read is
    // named with the reason, before anything else is done with it.
    std::string reason;
    // Opened here only to learn whether the file can be read; the reason printed and stored is the
    // open's own. The file is opened again by name further on.
    if (!openListed(path, reason, reporter())) return refuse(tavi::Cause::PackageUnreadable, reason);
    size_t dot = path.rfind('.');
    if (dot == std::string::npos) return parseBinaryInternal(path);

    std::string extension = upper(path.substr(dot + 1));
    // Example: "ap.tar.gz" is extracted to "ap.tar" beside it and that file is listed. "ap.tgz" is
    // extracted to "ap.tar" as well.
    if (extension == "GZ") {
        std::string out = path.substr(0, dot);
        GzipExtractor::extract(path, out, reporter());
        return parseBinaryInternal(out);
    }
    if (extension == "TGZ") {
        std::string out = path.substr(0, dot) + ".tar";
        GzipExtractor::extract(path, out, reporter());
        return parseBinaryInternal(out);
    }
    return parseBinaryInternal(path);
}

bool FirmwareBuilder::parseBinaryInternal(const std::string& path)
{
    if (path.size() <= 3) return false;

    // Example: "ap.tar.md5" ends in ".md5", so the key becomes the four characters before it,
    // ".TAR". "system.img" gives ".IMG", and "system.ext4" gives "EXT4".
    std::string key = upper(path.substr(path.size() - 4));
    if (key == KEY_MD5) {
        // At least eight characters are needed so that the key in front of ".md5" can be taken.
        if (path.size() <= 7) return false;
        key = upper(path.substr(path.size() - 8, 4));
    }

    if (key == KEY_TAR || key == KEY_BIN || key == KEY_IMG || key == KEY_EXT4) {
        std::string reason;
        std::shared_ptr<const ListedFile> file = openListed(path, reason, reporter());
        if (!file) return refuse(tavi::Cause::PackageUnreadable, reason);
        return parseListed(file);
    }
    // Any other key is a kind this builder does not list, and addPackage then records its generic
    // refusal.
    return false;
}

bool FirmwareBuilder::parseListed(const std::shared_ptr<const ListedFile>& file)
{
    const std::string& path = file->path();
    if (path.size() <= 3) return false;

    std::string key = upper(path.substr(path.size() - 4));
    bool hasMd5Trailer = false;
    if (key == KEY_MD5) {
        if (path.size() <= 7) return false;
        key = upper(path.substr(path.size() - 8, 4));
        // Decides below whether an MD5 trailer is the fallback check when the manifest does not
        // verify.
        hasMd5Trailer = true;
    }

    if (key == KEY_TAR) {
        reporter().info(TAG, "Check file : " + path);
        // A manifest signed for another build (or damaged) verifies nothing
        // here: the package is taken as one without a manifest, and a device
        // that checks the verified model refuses the set. Say so, so that a
        // vendor build with the wrong key is noticed at once. A build without
        // a key verifies no manifest at all, and says that instead.
        if (Manifest(path.c_str()).hasForeignSignature(*file)) {
            const std::string fallback = hasMd5Trailer ? "checked by its MD5 trailer instead" : "listed unchecked";
            if (Manifest::hasVerificationKey()) {
                reporter().print(TAG, path + " : its manifest is not signed with this build's verification key; " + fallback);
            } else {
                reporter().print(TAG, path + " : its manifest is not verified, this build has no verification key; " + fallback);
            }
        }
        // The checks record the digests of the bytes they read; the listing
        // and the transfer read only bytes that match them.
        std::shared_ptr<SpanDigests> digests = std::make_shared<SpanDigests>();
        // method records how the package was checked: by signed manifest, by MD5 trailer, or
        // unchecked, in that order of preference.
        std::string method = "signed manifest";
        if (!verifySHA256(*file, digests.get())) {
            // A failed manifest check drops the digests. Without a trailer, parseTAR then gets a
            // null digest set.
            digests.reset();
            method = "unchecked";
            if (hasMd5Trailer) {
                digests = std::make_shared<SpanDigests>();
                const tavi::Status checked = Md5Trailer::check(*file, digests.get(), reporter());
                // A trailer that does not match refuses the package with the trailer check's own
                // error.
                if (!checked) return refuse(checked.error());
                method = "MD5 trailer";
            }
        }
        bool listed = false;
        try {
            // Reading the entries may throw. The error is printed and becomes the first reason,
            // with an Unexpected cause counted as a damaged package.
            listed = parseTAR(file, digests);
        } catch (const TaviException& e) {
            reporter().print(TAG, e.what());
            return refuse(e.cause() == tavi::Cause::Unexpected ? tavi::Cause::PackageDamaged : e.cause(),
                          path + " : " + e.what());
        } catch (const std::exception& e) {
            reporter().print(TAG, e.what());
            return refuse(tavi::Cause::PackageDamaged, path + " : " + e.what());
        }
        // The check is recorded only for a package whose listing reached its end.
        if (listed) mPackageChecks.push_back({path, method, ""});
        return listed;
    }
    if (key == KEY_BIN || key == KEY_IMG || key == KEY_EXT4) {
        // A raw image is one item: the whole file, with no digests.
        if (!parseBIN(file, 0)) return false;
        mPackageChecks.push_back({path, "raw image", ""});
        return true;
    }
    return false;
}

bool FirmwareBuilder::parseBIN(const std::shared_ptr<const ListedFile>& file, int64_t trailer)
{
    const std::string& path = file->path();
    // trailer counts the bytes at the end that are not image. A file shorter than that gives a
    // negative size, which is refused like an overflowing total.
    int64_t size = file->size() - trailer;
    if (size < 0 || !addToTotal(static_cast<uint64_t>(size))) {
        reporter().print(TAG, "Total image size too large : " + path);
        return refuse(tavi::Cause::PackageDamaged, "Total image size too large : " + path);
    }

    FirmwareInfo info;
    info.path = path;
    info.size = size;
    info.offset = 0;
    info.name = baseName(path);
    // Nothing checks a raw image's bytes: it is bound to this file.
    info.file = file;
    mItems.push_back(info);
    return true;
}

bool FirmwareBuilder::setHomeValidationPit(const std::string& path, Reporter& reporter)
{
    Listing listing(*this, reporter);
    // Read now, once: the run compares the device's PIT with this copy.
    mFailure = tavi::Error();
    std::string reason;
    std::shared_ptr<const ListedFile> file = openListed(path, reason, reporter);
    if (!file) {
        recordRefusal("validation PIT", path, tavi::Error(tavi::Cause::PackageUnreadable, reason));
        return false;
    }
    // Only the size and a complete read are checked here, and the bytes are kept as read.
    if (file->size() > MAX_PIT_SIZE) {
        const std::string detail = "PIT larger than " + std::to_string(MAX_PIT_SIZE) + " bytes : " + path;
        reporter.print(TAG, detail);
        recordRefusal("validation PIT", path, tavi::Error(tavi::Cause::PackageDamaged, detail));
        return false;
    }
    std::vector<char> bytes(static_cast<size_t>(file->size()));
    // A short read fails as well. errno may be 0 then, and EIO names the failure instead.
    if (file->readAt(0, bytes.data(), file->size()) != file->size()) {
        const std::string detail = "Can not read " + path + " : " + std::strerror(errno != 0 ? errno : EIO);
        reporter.print(TAG, detail);
        recordRefusal("validation PIT", path, tavi::Error(tavi::Cause::PackageUnreadable, detail));
        return false;
    }
    mHomeValidationPitPath = path;
    mHomeValidationPit = std::move(bytes);
    return true;
}

bool FirmwareBuilder::setPitFile(const std::string& path, Reporter& reporter)
{
    Listing listing(*this, reporter);
    mFailure = tavi::Error();
    if (path.empty()) {
        recordRefusal("PIT", path, tavi::Error(tavi::Cause::PackageUnreadable, "no PIT file named"));
        return false;
    }
    std::string reason;
    std::shared_ptr<const ListedFile> file = openListed(path, reason, reporter);
    if (!file) {
        recordRefusal("PIT", path, tavi::Error(tavi::Cause::PackageUnreadable, reason));
        return false;
    }
    const int64_t size = file->size();
    std::vector<char> bytes;
    // A file over the limit is not read at all: bytes stays empty, and acceptPit refuses it on its
    // size.
    if (size > 0 && size <= MAX_PIT_SIZE) {
        bytes.resize(static_cast<size_t>(size));
        if (file->readAt(0, bytes.data(), size) != size) {
            const std::string detail = "Can not read " + path + " : " + std::strerror(errno != 0 ? errno : EIO);
            reporter.print(TAG, detail);
            recordRefusal("PIT", path, tavi::Error(tavi::Cause::PackageUnreadable, detail));
            return false;
        }
    }
    // Example: a 0-byte file is refused here. A 3-byte file is read and then fails in acceptPit
    // for lacking the four bytes of magic.
    if (size == 0) {
        mPitSize = 0;
        recordRefusal("PIT", path, tavi::Error(tavi::Cause::PackageDamaged, path + " : an empty file is no PIT"));
        return false;
    }
    // acceptPit has printed its reason and left it in mFailure, which becomes the refusal.
    if (!acceptPit(path, bytes, size)) {
        recordRefusal("PIT", path, mFailure);
        return false;
    }
    mPitSize = size;
    // Offset 0, because a PIT file is sent from its start, unlike a PIT member of a tar, which
    // keeps its offset.
    mPitOffset = 0;
    mPitPath = path;
    mPitData = std::move(bytes);
    reporter.print(TAG, "SET PIT SUCCESS");
    return true;
}

bool FirmwareBuilder::acceptPit(const std::string& source, const std::vector<char>& bytes, int64_t size)
{
    // The size is checked before the bytes, because a PIT over the limit was never read and its
    // bytes are empty.
    if (size > MAX_PIT_SIZE) {
        reporter().print(TAG, "PIT larger than " + std::to_string(MAX_PIT_SIZE) + " bytes : " + source);
        return refuse(tavi::Cause::PackageDamaged, "PIT larger than " + std::to_string(MAX_PIT_SIZE) + " bytes : " + source);
    }
    uint32_t magic = 0;
    if (bytes.size() >= 4) {
        magic = ByteOrder::loadLittle32(bytes.data());
    }
    // Fewer than four bytes count as no magic, so the load above never reads past the end.
    if (bytes.size() < 4 || magic != PIT_MAGIC) {
        reporter().print(TAG, "Not a PIT (no PIT magic) : " + source);
        return refuse(tavi::Cause::PackageDamaged, "Not a PIT (no PIT magic) : " + source);
    }
    return true;
}

bool FirmwareBuilder::refuse(tavi::Cause cause, const std::string& detail)
{
    return refuse(tavi::Error(cause, detail));
}

bool FirmwareBuilder::refuse(const tavi::Error& error)
{
    // Only the first reason of an add is kept, so a later failure on top of a deeper one does not
    // overwrite it. It returns false, so a reader can simply return refuse(...).
    if (mFailure.ok()) mFailure = error;
    return false;
}

void FirmwareBuilder::recordRefusal(const std::string& slot, const std::string& path, const tavi::Error& fallback)
{
    // Example: a parse that called refuse with a trailer mismatch records that error, while one
    // that only returned false records the fallback. Clearing mFailure keeps the reason from
    // reaching the next add.
    mRefusals.push_back({path, slot, mFailure.ok() ? fallback : mFailure});
    mFailure = tavi::Error();
}

// ---- Filled in by the package readers. ----

bool FirmwareBuilder::parseTAR(const std::shared_ptr<const ListedFile>& file,
                            const std::shared_ptr<const SpanDigests>& digests)
{
    Tar tar(file, digests);
    TarEntry entry;
    // Entries are handled in tar order. The first one that fails ends the listing of the whole
    // package with false, and items added before it stay in mItems.
    while (tar.next(entry)) {
        if (isPitEntry(entry)) {
            // A later PIT entry replaces an earlier one, because each sets the PIT fields anew.
            if (!readPitMember(tar, entry, file->path())) return false;
        } else if (isDownloadListEntry(entry)) {
            if (!readDownloadList(tar, entry)) return false;
        } else if (isMetaDataEntry(entry)) {
            // Manifests are read by the signature check.
        } else if (!addTarImage(tar, entry, file, digests)) {
            return false;
        }
    }
    return true;
}

bool FirmwareBuilder::readPitMember(Tar& tar, const TarEntry& entry, const std::string& path)
{
    // Read now, once, and checked like any other bytes of the package: the
    // run sends this copy. Its size is checked before anything is read.
    const std::string source = path + " (" + entry.name + ")";
    std::vector<char> bytes;
    // A member over the limit is not read: bytes stays empty, and acceptPit refuses it on
    // entry.size.
    if (entry.size <= MAX_PIT_SIZE) {
        bytes.resize(static_cast<size_t>(entry.size));
        int32_t got = tar.read(bytes.data(), static_cast<int32_t>(entry.size));
        bytes.resize(static_cast<size_t>(got));
    }
    if (!acceptPit(source, bytes, entry.size)) return false;
    mPitSize = entry.size;
    // The offset of the member inside the tar, kept beside the copy in mPitData.
    mPitOffset = entry.offset;
    mPitPath = path;
    mPitData = std::move(bytes);
    return true;
}

bool FirmwareBuilder::readDownloadList(Tar& tar, const TarEntry& entry)
{
    // Cleared first, so a later list replaces an earlier one rather than adding to it.
    mDownloadList.clear();
    reporter().print(TAG, entry.name);
    // Larger lists are refused before anything is read.
    if (entry.size > DOWNLOAD_LIST_LIMIT) {
        reporter().print(TAG, "Download list is too large");
        return refuse(tavi::Cause::PackageDamaged, entry.name + " : download list is too large");
    }
    std::string text(static_cast<size_t>(entry.size), '\0');
    int32_t got = tar.read(text.data(), static_cast<int32_t>(entry.size));
    text.resize(static_cast<size_t>(got));
    // Cut at the first NUL byte, so nothing after a NUL is listed.
    text.resize(std::strlen(text.c_str()));

    size_t start = 0;
    // Splits on '\n'. Example: "a\nb\n" gives "a" and "b", with no empty last line, while "a\n\nb"
    // gives "a", "" and "b". A '\r' stays part of its line.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        mDownloadList.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return true;
}

bool FirmwareBuilder::addTarImage(Tar& tar, const TarEntry& entry, const std::shared_ptr<const ListedFile>& file,
                               const std::shared_ptr<const SpanDigests>& digests)
{
    FirmwareInfo info;
    info.path = file->path();
    info.file = file;
    info.digests = digests;
    info.size = entry.size;
    info.offset = entry.offset;
    info.name = entry.name;

    size_t dot = entry.name.rfind('.');
    // Without a dot the whole name is compared. Only the lowercase extension "lz4" takes the frame
    // path.
    std::string extension = dot == std::string::npos ? entry.name : entry.name.substr(dot + 1);
    if (extension == "lz4") {
        char header[Lz4FrameHeader::LONGEST] = {};
        // Reads at most LONGEST header bytes, or fewer if the member is shorter. The buffer is
        // zeroed first, so any bytes left unread are 0.
        const int32_t got = tar.read(header, static_cast<int32_t>(std::min<int64_t>(entry.size, sizeof header)));
        // parseLz4Frame also adds the frame's content size to the total, so an LZ4 image counts at
        // its decompressed size, not its stored size.
        if (!parseLz4Frame(header, static_cast<size_t>(got), info)) return false;
        if (entry.size < info.lz4.headerSize) {
            // Counted already; a frame shorter than its header is no frame.
            mTotalBytes -= info.lz4.contentSize;
            reporter().print(TAG, "File Format Error");
            return refuse(tavi::Cause::PackageDamaged, entry.name + " : LZ4 frame shorter than its header");
        }
    } else if (!addToTotal(static_cast<uint64_t>(entry.size))) {
        reporter().print(TAG, "Total image size too large : " + entry.name);
        return refuse(tavi::Cause::PackageDamaged, "Total image size too large : " + entry.name);
    }
    mItems.push_back(info);
    return true;
}

bool FirmwareBuilder::addToTotal(uint64_t bytes)
{
    // An LZ4 frame may claim any content size; a sum past the largest total
    // would wrap around to a negative size announced to the device.
    const int64_t listed = mTotalBytes > 0 ? mTotalBytes : 0;
    if (bytes > static_cast<uint64_t>(INT64_MAX - listed)) return false;
    mTotalBytes += static_cast<int64_t>(bytes);
    return true;
}

bool FirmwareBuilder::parseLz4Frame(const char* header, size_t length, FirmwareInfo& info)
{
    Lz4FrameInfo frame;
    // Each failing result prints its message and refuses with a damaged-package reason that names
    // the image; only Ok goes on.
    switch (Lz4FrameHeader::parse(header, length, frame)) {
    case Lz4FrameHeader::Result::Ok: break;
    case Lz4FrameHeader::Result::NotAFrame:
        reporter().print(TAG, "File Format Error");
        return refuse(tavi::Cause::PackageDamaged, info.name + " : not an LZ4 frame");
    case Lz4FrameHeader::Result::NoContentSize:
        reporter().print(TAG, "Contens size is not defined");
        return refuse(tavi::Cause::PackageDamaged, info.name + " : the LZ4 frame does not say its content size");
    case Lz4FrameHeader::Result::UnsupportedBlockSize:
        reporter().print(TAG, "Unsupported block size");
        return refuse(tavi::Cause::PackageDamaged, info.name + " : LZ4 block size not supported");
    case Lz4FrameHeader::Result::LinkedBlocks:
        // Linked blocks: each block may refer to the ones before it, so no
        // block can be decoded, or checked, on its own as the transfer needs.
        reporter().print(TAG, info.name + " : LZ4 blocks are linked (lz4 -BD); recompress it with independent blocks"
                                    " (lz4 -BI)");
        return refuse(tavi::Cause::PackageDamaged,
                      info.name + " : LZ4 blocks are linked (lz4 -BD); recompress it with independent blocks (lz4 -BI)");
    }
    // No image is that large: the content size must fit beside the images
    // already listed.
    if (!addToTotal(static_cast<uint64_t>(frame.contentSize))) {
        reporter().print(TAG, "File Format Error");
        return refuse(tavi::Cause::PackageDamaged, info.name + " : LZ4 content size larger than a run can announce");
    }
    // Kept only after the content size was counted, so the item carries the frame's sizes.
    info.lz4 = frame;
    return true;
}

bool FirmwareBuilder::verifySHA256(const ListedFile& file, SpanDigests* digests)
{
    // Once a package of the run has failed its manifest check, or named
    // another model, no later package is trusted on its manifest.
    const std::string& notApplied = NOT_APPLIED;
    // Once mManifestModel holds NOT_APPLIED, every later call returns false at once. Each such
    // package then falls back to its MD5 trailer or goes unchecked.
    if (mManifestModel == notApplied) return false;

    Manifest manifest(file.path().c_str());
    // A manifest without a model cannot tie the run to one model.
    if (!manifest.verifyPackage(file, digests, reporter()) || manifest.mModel.empty() || manifest.mModel == notApplied) {
        mManifestModel = notApplied;
        return false;
    }
    // The first verified package fixes the model. Example: packages whose manifests name A, A and
    // then B return true, true and false, and every package after that returns false at once.
    if (mManifestModel.empty()) {
        mManifestModel = manifest.mModel;
        return true;
    }
    if (mManifestModel == manifest.mModel) return true;
    mManifestModel = notApplied;
    return false;
}

} // namespace tavi
