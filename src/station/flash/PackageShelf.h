#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Expected.h"
#include "package/FirmwareBuilder.h"
#include "station/record/RecordStore.h"

namespace tavi {

class FirmwareData;

// The firmware directory and the package chosen for each slot. The page
// names packages; only regular files directly inside the directory can be
// chosen, never a path. A package is verified once, when it is chosen, and
// the verified firmware set is what every flash shares. A change of slot
// lists a new set and publishes it; a set once published never changes, so
// a flash keeps the one it took whatever is chosen after.
//
// Failures are values. A slot or a name the shelf refuses, and a set it
// cannot hand out, fail with Cause::FlashRefused: the request is what is
// refused, whatever the reason; the detail says which and why. A package
// that is there but fails its check is no refusal: it is chosen and its
// slot shows the lines of the check.
class PackageShelf {
public:
    struct Slot {
        std::string name;     // BL, AP, CP, CSC, UMS
        std::string package;  // "" when none is chosen
        std::string state;    // empty, verifying, verified, failed
        std::vector<std::string> lines;  // what the verification reported
        std::string sha256;
        // The key that verifies manifests (its SHA-256 fingerprint) when a
        // package is chosen; "" when the build has none.
        std::string verificationKey;
        int64_t size = 0;  // bytes of the package checked (0 until it is)
    };

    // A firmware set ready to flash, with what the history records of it.
    struct Selection {
        std::shared_ptr<const FirmwareData> firmware;
        std::vector<RecordStore::Package> packages;
    };

    static const std::vector<std::string>& slotNames();

    // onChange is called (from the choosing thread) whenever a slot changes
    // state.
    PackageShelf(const std::string& directory, std::function<void()> onChange);
    ~PackageShelf();
    PackageShelf(const PackageShelf&) = delete;
    PackageShelf& operator=(const PackageShelf&) = delete;

    // Names of the packages in the directory, sorted.
    std::vector<std::string> packages() const;

    // Chooses package name (or none, when empty) for slot and verifies it;
    // blocks until verified. Fails (FlashRefused, e.g. "no slot called XX"
    // or "no package called "x" in the firmware directory") when the slot
    // or the name is refused; a package that fails verification is chosen
    // (and shown as failed), and that is success.
    Status choose(const std::string& slot, const std::string& name);

    // The same without waiting: the slot and the name are checked now
    // (failing as choose does when refused), the slot shows "verifying" at
    // once, and the shelf's own check thread verifies it, one choice after
    // another, telling onChange as it goes. No flash takes the set meanwhile.
    Status chooseLater(const std::string& slot, const std::string& name);

    std::vector<Slot> slots() const;

    // The firmware set to flash; fails (FlashRefused, e.g. "choose a
    // package first") when there is none.
    Expected<Selection> selection() const;

    const std::string& directory() const { return mDirectory; }

    // The path of the package called name inside the directory; fails
    // (FlashRefused, "no package called "name" in the firmware directory")
    // when name is not a package there (a path, "..", a link, not a regular
    // file).
    Expected<std::string> resolve(const std::string& name) const;

private:
    struct Choice {
        size_t slot;
        std::string package;
        std::string path;
    };
    bool addToSet(FirmwareBuilder& listing, const Choice& choice);
    Status slotIndex(const std::string& slot, const std::string& name, size_t& index, std::string& path) const;
    void checkLoop();
    void rebuild();
    void setSlot(size_t index, Slot slot);

    std::string mDirectory;
    std::string mCanonicalDirectory;
    int mDirFd = -1;
    std::function<void()> mOnChange;
    std::mutex mChooseMutex;  // one choice at a time
    mutable std::mutex mStateMutex;
    std::vector<Slot> mSlots;
    std::vector<Choice> mChoices;  // in the order they were made
    // The listing the published set was made from, to list on from when a
    // slot is filled for the first time (under mChooseMutex).
    FirmwareBuilder mListing;
    std::shared_ptr<const FirmwareData> mFirmware;
    bool mSetValid = false;
    bool mChoosing = false;  // a choice is being verified
    size_t mQueued = 0;      // choices waiting for the check thread (under mStateMutex)
    // Per slot, the choices of it waiting for the check thread (under
    // mStateMutex): while one waits, the slot shows that it is verifying,
    // never the end of a check an awaited choice replaces.
    std::vector<size_t> mQueuedFor;

    std::mutex mCheckMutex;  // below
    std::condition_variable mCheckWake;
    std::deque<std::pair<std::string, std::string>> mChecks;  // slot, name
    bool mCheckStopping = false;
    std::thread mCheckThread;
};

} // namespace tavi
