/*
 * Keeps the firmware package chosen for each of five named slots. It verifies each package by
 * adding it to a FirmwareData set while capturing its log lines, and hands the set out for
 * flashing only when every chosen package passed. choose resolves the package name inside the
 * firmware directory, then either extends the current valid set with a first-time slot or rebuilds
 * a new set from all choices. mChooseMutex serializes choices, while mStateMutex guards the slots,
 * choices, set and flags that slots and selection read. setSlot calls the change callback after
 * each slot update.
 */
#include "station/PackageShelf.h"

#include <algorithm>
#include <cryptopp/files.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/sha.h>
#include <filesystem>
#include <sys/stat.h>

#include "firmware/FirmwareData.h"
#include "station/LogCapture.h"

namespace fs = std::filesystem;

namespace {

// Returns the lowercase hex SHA-256 of the file, or "" if the file cannot be read.
std::string fileSha256(const std::string& path)
{
    try {
        std::string digest;
        CryptoPP::SHA256 hash;
        CryptoPP::FileSource source(path.c_str(), true,
                                    new CryptoPP::HashFilter(hash, new CryptoPP::HexEncoder(new CryptoPP::StringSink(digest), false)));
        return digest;
    } catch (const std::exception&) {
        return "";
    }
}

bool addToSlot(FirmwareData& set, const std::string& slot, const std::string& path)
{
    // Any name not matched above goes to UMS; callers pass names from slotNames.
    if (slot == "BL") return set.addBL(path);
    if (slot == "AP") return set.addAP(path);
    if (slot == "CP") return set.addCP(path);
    if (slot == "CSC") return set.addCSC(path);
    return set.addUMS(path);
}

} // namespace

const std::vector<std::string>& PackageShelf::slotNames()
{
    // The position in this list is the slot index used by Choice.slot and mSlots.
    static const std::vector<std::string> names = {"BL", "AP", "CP", "CSC", "UMS"};
    return names;
}

PackageShelf::PackageShelf(const std::string& directory, std::function<void()> onChange)
    : mDirectory(directory), mOnChange(std::move(onChange))
{
    std::error_code error;
    // If canonicalization fails the stored path is empty, and resolve then refuses every name.
    mCanonicalDirectory = fs::canonical(directory, error).string();
    for (const std::string& name : slotNames()) mSlots.push_back({name, "", "empty", {}, ""});
}

bool PackageShelf::resolve(const std::string& name, std::string& path) const
{
    // Only a plain file name is accepted: no separator, no dot entry and no NUL. The joined path
    // is canonicalized, so a symlink leading out of the directory or into a subdirectory is
    // refused because its real parent differs. For example, "a.tar" linking to "/tmp/a.tar" fails.
    // On success, path receives the joined path, not the canonical one.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos || mCanonicalDirectory.empty())
        return false;
    std::error_code error;
    const fs::path candidate = fs::path(mCanonicalDirectory) / name;
    const fs::path real = fs::canonical(candidate, error);
    if (error || real.parent_path() != fs::path(mCanonicalDirectory)) return false;
    struct stat info {};
    // Only regular files count, so directories and device nodes in the folder are refused.
    if (::stat(real.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    path = candidate.string();
    return true;
}

std::vector<std::string> PackageShelf::packages() const
{
    std::vector<std::string> names;
    std::error_code error;
    // A listing error ends the loop with whatever names were gathered. Each name passes through
    // resolve, so the list matches what choose would accept.
    for (fs::directory_iterator it(mDirectory, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::string path;
        if (resolve(name, path)) names.push_back(name);
    }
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
        // Callers pass an index taken from slotNames.
        mSlots[index] = std::move(slot);
    }
    // Called outside the lock, so the callback can call slots without deadlocking on the
    // non-recursive mutex.
    if (mOnChange) mOnChange();
}

bool PackageShelf::addToSet(FirmwareData& set, const Choice& choice)
{
    // The slot shows "verifying" before the package is read, then is updated again with its
    // result.
    Slot slot{slotNames()[choice.slot], choice.package, "verifying", {}, ""};
    setSlot(choice.slot, slot);
    bool ok = false;
    {
        // Log lines made on this thread while the package is added become the slot's lines, and
        // progress is ignored. The capture ends before hashing, so only the check's lines are
        // kept.
        LogCapture capture("", [&](const std::string& line) { slot.lines.push_back(line); }, [](int) {});
        ok = addToSlot(set, slot.name, choice.path);
    }
    if (ok) slot.sha256 = fileSha256(choice.path);
    slot.state = ok ? "verified" : "failed";
    // A package that passed without a word still shows one line.
    if (ok && slot.lines.empty()) slot.lines.push_back("verified");
    setSlot(choice.slot, slot);
    return ok;
}

void PackageShelf::rebuild()
{
    auto set = std::make_shared<FirmwareData>();
    bool valid = true;
    // valid sits on the right of &&, so every choice is still read and every slot gets its state
    // after one fails.
    for (const Choice& choice : mChoices) valid = addToSet(*set, choice) && valid;
    std::lock_guard<std::mutex> lock(mStateMutex);
    mFirmware = set;
    mSetValid = valid;
    mChoosing = false;
}

bool PackageShelf::choose(const std::string& slot, const std::string& name, std::string& error)
{
    const auto& names = slotNames();
    const auto at = std::find(names.begin(), names.end(), slot);
    if (at == names.end()) {
        error = "no slot called " + slot;
        return false;
    }
    const size_t index = static_cast<size_t>(at - names.begin());
    std::string path;
    if (!name.empty() && !resolve(name, path)) {
        error = "no package called \"" + name + "\" in the firmware directory";
        return false;
    }

    std::lock_guard<std::mutex> choosing(mChooseMutex);
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        mChoosing = true;
    }
    const auto chosen = std::find_if(mChoices.begin(), mChoices.end(), [&](const Choice& c) { return c.slot == index; });
    if (chosen == mChoices.end() && !name.empty() && mSetValid) {
        // A slot filled for the first time joins the verified set: only
        // the new package is read.
        auto set = std::make_shared<FirmwareData>(*mFirmware);
        const Choice choice{index, name, path};
        const bool ok = addToSet(*set, choice);
        std::lock_guard<std::mutex> lock(mStateMutex);
        mChoices.push_back(choice);
        mFirmware = set;
        // A failed new package makes the set invalid, so the next choose takes the rebuild path
        // and reads every choice again.
        mSetValid = ok;
        mChoosing = false;
        return true;
    }
    // Replacing or clearing a package, or recovering from a failed one:
    // the set is listed again from the packages still chosen.
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        // The old choice for this slot is removed first, so each slot holds at most one choice.
        if (chosen != mChoices.end()) mChoices.erase(chosen);
        if (!name.empty()) mChoices.push_back({index, name, path});
    }
    // rebuild only touches slots that still have a choice, so a cleared slot is reset here.
    if (name.empty()) setSlot(index, {slot, "", "empty", {}, ""});
    rebuild();
    return true;
}

bool PackageShelf::selection(Selection& out, std::string& reason) const
{
    std::lock_guard<std::mutex> lock(mStateMutex);
    // The checks run in this order: a choice in progress, then nothing chosen, then a failed
    // package.
    if (mChoosing) {
        reason = "a package is still being verified";
        return false;
    }
    if (mChoices.empty() || !mFirmware) {
        reason = "choose a package first";
        return false;
    }
    if (!mSetValid) {
        reason = "a chosen package failed verification";
        return false;
    }
    out.firmware = mFirmware;
    out.packages.clear();
    // Each entry pairs a chosen slot's name with its package and the hash taken when it was
    // verified.
    for (const Choice& choice : mChoices) out.packages.push_back({mSlots[choice.slot].name, choice.package, mSlots[choice.slot].sha256});
    return true;
}
