#include "station/flash/PackageShelf.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/sha.h>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "io/ListedFile.h"
#include "log/Reporter.h"
#include "package/FirmwareBuilder.h"
#include "package/FirmwareData.h"
#include "verify/Manifest.h"

namespace tavi {

namespace fs = std::filesystem;

namespace {

// Takes the lines of a package check (information and failure lines) into
// its slot.
class SlotLines : public Reporter {
public:
    explicit SlotLines(std::vector<std::string>& lines) : mLines(lines) {}

    void info(const std::string&, const std::string& message) override { mLines.push_back(message); }
    void print(const std::string&, const std::string& message) override { mLines.push_back(message); }

private:
    std::vector<std::string>& mLines;
};

bool isGzip(const std::string& name)
{
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto endsWith = [&](const std::string& end) {
        return lower.size() > end.size() && lower.compare(lower.size() - end.size(), end.size(), end) == 0;
    };
    return endsWith(".gz") || endsWith(".tgz");
}

bool addByPath(FirmwareBuilder& listing, const std::string& slot, const std::string& path, Reporter& reporter)
{
    if (slot == "BL") return listing.addBL(path, reporter);
    if (slot == "AP") return listing.addAP(path, reporter);
    if (slot == "CP") return listing.addCP(path, reporter);
    if (slot == "CSC") return listing.addCSC(path, reporter);
    return listing.addUMS(path, reporter);
}

// The SHA-256 of a file, taken from the reads its checks make (in one pass,
// when they read it from start to end), and of what they did not read from
// the same open file after them.
class PassDigest {
public:
    void take(int64_t offset, const char* data, int64_t count)
    {
        if (offset > mNext || offset + count <= mNext) return;  // a jump ahead, or bytes hashed already
        const int64_t skip = mNext - offset;
        mHash.Update(reinterpret_cast<const CryptoPP::byte*>(data + skip), static_cast<size_t>(count - skip));
        mNext = offset + count;
    }
    // The digest in hexadecimal, or "" with the reason when the rest
    // cannot be read.
    std::string finish(const ListedFile& file, std::string& reason)
    {
        std::vector<char> buffer(1 << 20);
        while (mNext < file.size()) {
            const int64_t want = std::min<int64_t>(static_cast<int64_t>(buffer.size()), file.size() - mNext);
            const int64_t got = file.readAt(mNext, buffer.data(), want);
            if (got <= 0) {
                reason = "Can not read " + file.path() + " : " + (got < 0 ? std::strerror(errno) : "it became shorter");
                return "";
            }
            mHash.Update(reinterpret_cast<const CryptoPP::byte*>(buffer.data()), static_cast<size_t>(got));
            mNext += got;
        }
        std::string digest;
        CryptoPP::byte raw[CryptoPP::SHA256::DIGESTSIZE];
        mHash.Final(raw);
        CryptoPP::HexEncoder hex(new CryptoPP::StringSink(digest), false);
        hex.Put(raw, sizeof raw);
        hex.MessageEnd();
        return digest;
    }
    int64_t hashedInPass() const { return mNext; }

private:
    CryptoPP::SHA256 mHash;
    int64_t mNext = 0;
};

} // namespace

const std::vector<std::string>& PackageShelf::slotNames()
{
    static const std::vector<std::string> names = {"BL", "AP", "CP", "CSC", "UMS"};
    return names;
}

PackageShelf::PackageShelf(const std::string& directory, std::function<void()> onChange)
    : mDirectory(directory), mOnChange(std::move(onChange))
{
    std::error_code error;
    mCanonicalDirectory = fs::canonical(directory, error).string();
    // Every name is looked up in this folder as it was opened here, never
    // through a path that could lead elsewhere later.
    mDirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const std::string& name : slotNames()) mSlots.push_back({name, "", "empty", {}, "", ""});
    mQueuedFor.assign(mSlots.size(), 0);
}

PackageShelf::~PackageShelf()
{
    {
        std::lock_guard<std::mutex> lock(mCheckMutex);
        mCheckStopping = true;
        mChecks.clear();
    }
    mCheckWake.notify_all();
    if (mCheckThread.joinable()) mCheckThread.join();
    if (mDirFd >= 0) ::close(mDirFd);
}

Status PackageShelf::slotIndex(const std::string& slot, const std::string& name, size_t& index,
                               std::string& path) const
{
    const auto& names = slotNames();
    const auto at = std::find(names.begin(), names.end(), slot);
    if (at == names.end()) return fail(Cause::FlashRefused, "no slot called " + slot);
    index = static_cast<size_t>(at - names.begin());
    if (name.empty()) return {};
    Expected<std::string> resolved = resolve(name);
    if (!resolved) return resolved.error();
    path = std::move(*resolved);
    return {};
}

Status PackageShelf::chooseLater(const std::string& slot, const std::string& name)
{
    size_t index = 0;
    std::string path;
    if (Status refused = slotIndex(slot, name, index, path); !refused) return refused;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        ++mQueued;
        ++mQueuedFor[index];
        mSlots[index] = {slot, name, name.empty() ? "empty" : "verifying", {}, "", name.empty() ? "" : Manifest::keyFingerprint()};
    }
    if (mOnChange) mOnChange();
    {
        std::lock_guard<std::mutex> lock(mCheckMutex);
        mChecks.emplace_back(slot, name);
        if (!mCheckThread.joinable()) mCheckThread = std::thread([this] { checkLoop(); });
    }
    mCheckWake.notify_one();
    return {};
}

void PackageShelf::checkLoop()
{
    std::unique_lock<std::mutex> lock(mCheckMutex);
    for (;;) {
        mCheckWake.wait(lock, [this] { return mCheckStopping || !mChecks.empty(); });
        if (mCheckStopping) return;
        const auto [slot, name] = mChecks.front();
        mChecks.pop_front();
        lock.unlock();
        {
            // From here the choice counts as the one being verified: no
            // moment where neither says a check is on.
            std::lock_guard<std::mutex> state(mStateMutex);
            --mQueued;
            const auto& names = slotNames();
            const size_t at = static_cast<size_t>(std::find(names.begin(), names.end(), slot) - names.begin());
            if (at < mQueuedFor.size() && mQueuedFor[at] > 0) --mQueuedFor[at];
            mChoosing = true;
        }
        const Status chosen = choose(slot, name);
        if (!chosen) {
            // The package went away while it waited: the slot says so.
            size_t index = 0;
            std::string path;
            {
                std::lock_guard<std::mutex> state(mStateMutex);
                mChoosing = false;
            }
            if (slotIndex(slot, "", index, path))
                setSlot(index, {slot, name, "failed", {chosen.error().detail()}, "", Manifest::keyFingerprint()});
        }
        lock.lock();
    }
}

Expected<std::string> PackageShelf::resolve(const std::string& name) const
{
    const auto missing = [&] { return fail(Cause::FlashRefused, "no package called \"" + name + "\" in the firmware directory"); };
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos || mCanonicalDirectory.empty() || mDirFd < 0)
        return missing();
    // A link is not followed, wherever it points: the package is the file
    // in the folder itself.
    struct stat info {};
    if (::fstatat(mDirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) return missing();
    return (fs::path(mCanonicalDirectory) / name).string();
}

std::vector<std::string> PackageShelf::packages() const
{
    // One pass over the folder; the kind of each entry comes with its name
    // (a stat only where the file system does not say).
    std::vector<std::string> names;
    if (mDirFd < 0) return names;
    const int fd = ::dup(mDirFd);
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (dir == nullptr) {
        if (fd >= 0) ::close(fd);
        return names;
    }
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool regular = entry->d_type == DT_REG;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat info {};
            regular = ::fstatat(mDirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
        }
        if (regular) names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<PackageShelf::Slot> PackageShelf::slots() const
{
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mSlots;
}

void PackageShelf::setSlot(size_t index, Slot slot)
{
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        // The end of a check while another choice of the slot waits is not
        // the slot's end: it goes on verifying.
        if (mQueuedFor[index] > 0 && (slot.state == "verified" || slot.state == "failed")) {
            slot.state = "verifying";
            slot.lines.clear();
            slot.sha256.clear();
        }
        mSlots[index] = std::move(slot);
    }
    if (mOnChange) mOnChange();
}

bool PackageShelf::addToSet(FirmwareBuilder& listing, const Choice& choice)
{
    // One open file for everything about the package: opened in the
    // folder without following a link and without waiting on a FIFO, it
    // is what is checked, what its digest is taken of, and what is sent.
    std::string reason;
    const std::shared_ptr<const ListedFile> file = ListedFile::openIn(mDirFd, choice.package, choice.path, reason);
    Slot slot{slotNames()[choice.slot], choice.package, "verifying", {}, "", Manifest::keyFingerprint()};
    setSlot(choice.slot, slot);
    bool ok = false;
    if (!file) {
        slot.lines.push_back(reason);
    } else {
        PassDigest digest;
        file->setReadTap(
            [&digest](int64_t offset, const char* data, int64_t count) { digest.take(offset, data, count); });
        // A gzip package is unpacked beside itself by the add that takes a
        // path: that add reads the file the name names, which must then be
        // the file opened here, before the check and after it.
        const bool gzip = isGzip(choice.package);
        {
            SlotLines capture(slot.lines);
            if (!gzip) {
                ok = listing.addOpened(slot.name, file, capture);
            } else if (file->changeSinceListing().empty()) {
                ok = addByPath(listing, slot.name, choice.path, capture);
            } else {
                slot.lines.push_back(choice.path + " changed before it was checked");
            }
        }
        file->setReadTap(nullptr);
        if (ok) {
            slot.sha256 = digest.finish(*file, reason);
            slot.size = file->size();
            const std::string change = gzip ? file->changeSinceListing() : file->changeOfContent();
            if (slot.sha256.empty()) {
                slot.lines.push_back(reason);
                ok = false;
            } else if (!change.empty()) {
                slot.lines.push_back(choice.path + " changed while it was checked (" + change + ")");
                slot.sha256.clear();
                ok = false;
            }
        }
    }
    slot.state = ok ? "verified" : "failed";
    if (ok && slot.lines.empty()) slot.lines.push_back("verified");
    setSlot(choice.slot, slot);
    return ok;
}

void PackageShelf::rebuild()
{
    FirmwareBuilder listing;
    bool valid = true;
    for (const Choice& choice : mChoices) valid = addToSet(listing, choice) && valid;
    auto set = std::make_shared<const FirmwareData>(listing.build());
    mListing = std::move(listing);
    std::lock_guard<std::mutex> lock(mStateMutex);
    mFirmware = set;
    mSetValid = valid;
    mChoosing = false;
}

Status PackageShelf::choose(const std::string& slot, const std::string& name)
{
    size_t index = 0;
    std::string path;
    if (Status refused = slotIndex(slot, name, index, path); !refused) return refused;

    std::lock_guard<std::mutex> choosing(mChooseMutex);
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        mChoosing = true;
    }
    const auto chosen = std::find_if(mChoices.begin(), mChoices.end(), [&](const Choice& c) { return c.slot == index; });
    if (chosen == mChoices.end() && !name.empty() && mSetValid) {
        // A slot filled for the first time joins the verified set: only
        // the new package is read, listed on from the published set's
        // listing into a new set.
        FirmwareBuilder listing = mListing;
        const Choice choice{index, name, path};
        const bool ok = addToSet(listing, choice);
        auto set = std::make_shared<const FirmwareData>(listing.build());
        mListing = std::move(listing);
        std::lock_guard<std::mutex> lock(mStateMutex);
        mChoices.push_back(choice);
        mFirmware = set;
        mSetValid = ok;
        mChoosing = false;
        return {};
    }
    // Replacing or clearing a package, or recovering from a failed one:
    // the set is listed again from the packages still chosen.
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        if (chosen != mChoices.end()) mChoices.erase(chosen);
        if (!name.empty()) mChoices.push_back({index, name, path});
    }
    if (name.empty()) setSlot(index, {slot, "", "empty", {}, "", ""});
    rebuild();
    return {};
}

Expected<PackageShelf::Selection> PackageShelf::selection() const
{
    std::lock_guard<std::mutex> lock(mStateMutex);
    if (mChoosing || mQueued != 0) return fail(Cause::FlashRefused, "a package is still being verified");
    if (mChoices.empty() || !mFirmware) return fail(Cause::FlashRefused, "choose a package first");
    if (!mSetValid) return fail(Cause::FlashRefused, "a chosen package failed verification");
    Selection out;
    out.firmware = mFirmware;
    for (const Choice& choice : mChoices) out.packages.push_back({mSlots[choice.slot].name, choice.package, mSlots[choice.slot].sha256});
    return out;
}

} // namespace tavi
