/*
 * Collects the firmware packages of a run for five slots, BL, AP, CP, CSC and UMS, and records
 * what each package holds as items in mItems, adding their byte counts to mTotalBytes. Each add
 * goes through addPackage, then parseBinary, which hands .gz and .tgz names to extractGzipFile
 * with an output path beside them, then parseBinaryInternal, which picks a reader by the last four
 * characters of the name. mManifestModel is shared by every package of the run: the first verified
 * manifest sets it, and any failed check or different model latches it to NOTAPPLIED.
 * applyDownloadList prunes the items afterwards, and addSentBytes turns sent bytes into percent
 * progress against mTotalBytes.
 */
#include "firmware/FirmwareData.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

#include "app/TaviException.h"
#include "log/Log.h"
#include "verify/Manifest.h"

const std::string FirmwareData::TAG = "FirmwareData";

namespace {

// Kind keys: the last four characters of a package name, upper-cased.
const std::string KEY_MD5 = ".MD5";
const std::string KEY_TAR = ".TAR";
const std::string KEY_BIN = ".BIN";
const std::string KEY_IMG = ".IMG";
const std::string KEY_EXT4 = "EXT4";

// Only ASCII letters change; every other byte is kept as it is.
std::string upper(std::string text)
{
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

std::string baseName(const std::string& path)
{
    // Both separators count, so "fw\AP.tar" gives "AP.tar".
    size_t pos = path.find_last_of("/\\");
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Size of a regular file, or -1 (errno set) when it cannot be opened as one.
int64_t regularFileSize(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) {
        // A failed open may leave errno at zero; ENOENT gives the caller's strerror message a
        // reason.
        if (errno == 0) errno = ENOENT;
        return -1;
    }
    struct stat st {};
    // Opening a directory as a stream can succeed, so stat refuses it here before it is measured.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    file.seekg(0, std::ios::end);
    std::streamoff size = file.tellg();
    if (!file || size < 0) {
        errno = EIO;
        return -1;
    }
    return size;
}

} // namespace

FirmwareData::FirmwareData() = default;

FirmwareData::FirmwareData(const FirmwareData& other) = default;

FirmwareData::~FirmwareData() = default;

bool FirmwareData::addBL(const std::string& path) { return addPackage(Slot::BL, path); }
bool FirmwareData::addAP(const std::string& path) { return addPackage(Slot::AP, path); }
bool FirmwareData::addCP(const std::string& path) { return addPackage(Slot::CP, path); }
bool FirmwareData::addCSC(const std::string& path) { return addPackage(Slot::CSC, path); }
bool FirmwareData::addUMS(const std::string& path) { return addPackage(Slot::UMS, path); }

bool FirmwareData::addPackage(Slot slot, const std::string& path)
{
    if (path.empty()) return false;

    bool ok = false;
    try {
        // Exceptions thrown by extractGzipFile reach this catch.
        ok = parseBinary(path);
    } catch (const std::exception& e) {
        // Nothing that goes wrong while reading a package may end the
        // program: it is a failed add, named with its reason.
        std::string reason = e.what();
        if (reason.empty()) reason = "unexpected error";
        Log::print(TAG, path + " : " + reason);
        ok = false;
    }

    if (!ok) {
        // A UMS package that fails is logged only at debug level, and every other slot at print
        // level.
        if (slot == Slot::UMS) {
            Log::debug(TAG, "Fail parse " + path);
        } else {
            Log::print(TAG, "Fail parse " + path);
        }
        return false;
    }

    switch (slot) {
    case Slot::BL: mBLPath = path; break;
    case Slot::AP: mAPPath = path; break;
    case Slot::CP: mCPPath = path; break;
    case Slot::CSC: mCSCPath = path; break;
    case Slot::UMS: mUMSPath = path; break;
    }
    return true;
}

bool FirmwareData::parseBinary(const std::string& path)
{
    // The kind key needs at least four characters.
    if (path.size() <= 3) return false;
    size_t dot = path.rfind('.');
    if (dot == std::string::npos) return parseBinaryInternal(path);

    std::string extension = upper(path.substr(dot + 1));
    if (extension == "GZ") {
        // "AP.tar.gz" is extracted to "AP.tar" and then read as a tar.
        std::string out = path.substr(0, dot);
        extractGzipFile(path, out);
        return parseBinaryInternal(out);
    }
    if (extension == "TGZ") {
        // "AP.tgz" becomes "AP.tar".
        std::string out = path.substr(0, dot) + ".tar";
        extractGzipFile(path, out);
        return parseBinaryInternal(out);
    }
    return parseBinaryInternal(path);
}

bool FirmwareData::parseBinaryInternal(const std::string& path)
{
    if (path.size() <= 3) return false;

    std::string key = upper(path.substr(path.size() - 4));
    bool hasMd5Trailer = false;
    // For "AP.tar.md5", the key is taken from the four characters before ".md5", giving ".TAR".
    if (key == KEY_MD5) {
        if (path.size() <= 7) return false;
        key = upper(path.substr(path.size() - 8, 4));
        hasMd5Trailer = true;
    }

    if (key == KEY_TAR) {
        Log::info(TAG, "Check file : " + path);
        // The package is refused here only when verifySHA256 fails, the name ends in .md5, and
        // verifyMD5 also fails. verifySHA256 always runs first, so it can latch mManifestModel
        // even when the add goes on.
        if (!verifySHA256(path) && hasMd5Trailer && !verifyMD5(path)) {
            return false;
        }
        try {
            return parseTAR(path, 0);
        } catch (const std::exception& e) {
            Log::print(TAG, e.what());
            return false;
        }
    }
    if (key == KEY_BIN || key == KEY_IMG || key == KEY_EXT4) {
        return parseBIN(path, 0);
    }
    return false;
}

bool FirmwareData::parseBIN(const std::string& path, int64_t trailer)
{
    errno = 0;
    int64_t fileSize = regularFileSize(path);
    if (fileSize < 0) {
        Log::print(TAG, "Can not read " + path + " : " + std::strerror(errno));
        return false;
    }
    // The trailer is not counted as data; every caller shown passes 0.
    int64_t size = fileSize - trailer;
    mTotalBytes += size;

    FirmwareInfo info;
    info.path = path;
    info.size = size;
    info.offset = 0;
    info.name = baseName(path);
    mItems.push_back(info);
    return true;
}

bool FirmwareData::setHomeValidationPit(const std::string& path)
{
    mHomeValidationPitPath = path;
    return true;
}

bool FirmwareData::setPitFile(const std::string& path)
{
    if (path.empty()) return false;
    std::ifstream file(path, std::ios::binary);
    int64_t size = -1;
    if (file.is_open()) {
        file.seekg(0, std::ios::end);
        size = file.tellg();
    }
    // An unreadable or empty file leaves mPitSize at 0 and keeps the earlier path and offset.
    mPitSize = size > 0 ? size : 0;
    if (size > 0) {
        mPitOffset = 0;
        mPitPath = path;
        Log::print(TAG, "SET PIT SUCCESS");
        return true;
    }
    return false;
}

void FirmwareData::applyDownloadList()
{
    // An empty list keeps every item.
    if (mDownloadList.empty()) return;
    for (auto it = mItems.begin(); it != mItems.end();) {
        std::string name = it->name;
        // An lz4 item is matched without its last extension, so "boot.img.lz4" is matched as
        // "boot.img".
        if (it->lz4.compressed) {
            size_t dot = name.rfind('.');
            if (dot != std::string::npos) name.erase(dot);
        }
        bool listed = false;
        for (const std::string& line : mDownloadList) {
            if (line == name) {
                listed = true;
                break;
            }
        }
        if (listed) {
            ++it;
            continue;
        }
        // For an lz4 item the total loses its contentSize, otherwise its size.
        mTotalBytes -= it->lz4.compressed ? it->lz4.contentSize : it->size;
        it = mItems.erase(it);
    }
}

bool FirmwareData::hasVerifiedModel() const
{
    return !mManifestModel.empty() && mManifestModel != "NOTAPPLIED";
}

bool FirmwareData::checkDeviceModel(const std::string& deviceModel) const
{
    // The model is cut at its first '_', so "SM-X_EUR" gives "SM-X"; a model with no '_' is kept
    // whole.
    std::string prefix = mManifestModel.substr(0, mManifestModel.find('_'));
    if (deviceModel == prefix) return true;
    Log::print(TAG, "FAIL! Model dismatch fail");
    Log::print(TAG, deviceModel);
    Log::print(TAG, prefix);
    return false;
}

void FirmwareData::addSentBytes(int32_t bytes)
{
    int64_t before = mSentBytes;
    mSentBytes += bytes;
    // For a total of 1000, onePercent is 10, and 250 bytes sent gives 25. A total of 50 gives 0,
    // so the lambda falls back to sent*100/total.
    int64_t onePercent = mTotalBytes / 100;
    auto percentOf = [&](int64_t sent) -> int {
        if (onePercent > 0) return static_cast<int>(sent / onePercent);
        // A total below 100 bytes: report the true share, never above 100.
        if (mTotalBytes <= 0 || sent >= mTotalBytes) return 100;
        return static_cast<int>(sent * 100 / mTotalBytes);
    };
    int now = percentOf(mSentBytes);
    // Progress is logged only when the whole percent changes.
    if (now != percentOf(before)) Log::progress(now, true);
}

// ---- Filled in by the package readers and the download engine. ----

bool FirmwareData::parseTAR(const std::string&, int)
{
    return false;
}

bool FirmwareData::parseLZ4FrameHeader(const char*, FirmwareInfo&)
{
    return false;
}

void FirmwareData::extractGzipFile(const std::string&, const std::string&)
{
    throw TaviException("gzip packages are not supported yet");
}

bool FirmwareData::verifyMD5(const std::string&)
{
    return false;
}

bool FirmwareData::verifySHA256(const std::string& path)
{
    // Once a package of the run has failed its manifest check, or named
    // another model, no later package is trusted on its manifest.
    static const std::string notApplied = "NOTAPPLIED";
    // Once latched, the value is never reset here, so every later package of the run fails this
    // check.
    if (mManifestModel == notApplied) return false;

    Manifest manifest(path.c_str());
    // A manifest without a model cannot tie the run to one model.
    if (!manifest.verifyPackage() || manifest.mModel.empty() || manifest.mModel == notApplied) {
        mManifestModel = notApplied;
        return false;
    }
    // The first package that verifies sets the model for the rest of the run.
    if (mManifestModel.empty()) {
        mManifestModel = manifest.mModel;
        return true;
    }
    if (mManifestModel == manifest.mModel) return true;
    mManifestModel = notApplied;
    return false;
}

bool FirmwareData::assignPartitions(const PitTable&)
{
    return mItems.empty();
}
