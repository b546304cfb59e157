/*
 * Runs a thread that, every INTERVAL or until the destructor wakes it, looks up the wanted release
 * and brings the lock and the shelf's slot choices in line with it. look() first settles the
 * release in force, keeping the current one while the store errors. It then walks the shelf's
 * slots: it empties those the release has no package for, and chooses a package again when its
 * file stamp or the slot's choice differs from the last check. mStamps, by slot, is the only state
 * kept between looks, and onChange is called at most once per look.
 */
#include "station/app/ReleaseFollower.h"

#include <fcntl.h>
#include <memory>
#include <sys/stat.h>

#include "station/flash/PackageShelf.h"
#include "station/flash/ReleaseLock.h"
#include "station/record/ReleaseStore.h"

namespace tavi {

ReleaseFollower::ReleaseFollower(ReleaseStore& store, ReleaseLock& lock, PackageShelf& shelf, std::string station,
                                 std::string wanted, std::function<void()> onChange)
    : mStore(store), mLock(lock), mShelf(shelf), mStation(std::move(station)), mWanted(std::move(wanted)),
      mOnChange(std::move(onChange))
{
    mThread = std::thread([this] {
        std::unique_lock<std::mutex> wake(mWakeMutex);
        while (!mStopping) {
            // Unlocked during a look so the destructor can set mStopping meanwhile; the flag is
            // seen at the wait's predicate.
            wake.unlock();
            look();
            wake.lock();
            mWake.wait_for(wake, INTERVAL, [this] { return mStopping; });
        }
    });
}

ReleaseFollower::~ReleaseFollower()
{
    {
        std::lock_guard<std::mutex> lock(mWakeMutex);
        // Set under the mutex so the thread cannot test the predicate, miss the flag and then
        // sleep a full INTERVAL.
        mStopping = true;
    }
    mWake.notify_all();
    if (mThread.joinable()) mThread.join();
}

std::string ReleaseFollower::fileStamp(const std::string& file) const
{
    const tavi::Expected<std::string> path = mShelf.resolve(file);
    struct stat info {};
    // lstat stamps a link itself, not its target; an unresolvable or absent file gives "missing".
    if (!path || ::lstat(path->c_str(), &info) != 0) return "missing";
    // The inode makes a file replaced by rename count as changed even with the same size and time.
    return std::to_string(info.st_ino) + ":" + std::to_string(info.st_size) + ":" +
           std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
}

void ReleaseFollower::look()
{
    std::string problem;
    tavi::Expected<std::optional<Release>> looked = std::optional<Release>();
    if (mWanted == "follow") {
        looked = mStore.active(mStation);
        problem = "the line has activated no release for station " + mStation;
    } else {
        std::string name, version;
        Release::parseId(mWanted, name, version);
        looked = mStore.find(name, version);
        problem = "no release " + mWanted + " is published";
    }
    if (!looked) {
        // The release in force stays while its store does not answer.
        const std::shared_ptr<const Release> current = mLock.release();
        const std::string why = looked.error().within("releases cannot be read").detail();
        // A store that stays unreadable with the same error is reported only once.
        if (mLock.problem() != why) {
            mLock.set(current, why);
            if (mOnChange) mOnChange();
        }
        return;
    }
    const bool have = looked->has_value();
    if (have) problem.clear();
    const Release found = have ? **looked : Release();
    const std::shared_ptr<const Release> current = mLock.release();
    bool changed = false;
    if (!have) {
        if (current || mLock.problem() != problem) {
            mLock.set(nullptr, problem);
            changed = true;
        }
    } else if (!current || current->id() != found.id()) {
        mLock.set(std::make_shared<const Release>(found));
        // A new release clears every stamp, so each of its packages is checked again.
        mStamps.clear();
        changed = true;
    } else if (!mLock.problem().empty()) {
        mLock.set(current);  // its store answers again
        changed = true;
    }
    // The shelf holds the release's packages: each checked again when its
    // file is not the one last checked (new, replaced, changed, gone).
    const std::shared_ptr<const Release> release = mLock.release();
    for (const PackageShelf::Slot& slot : mShelf.slots()) {
        const Release::Package* wanted = release ? release->package(slot.name) : nullptr;
        if (wanted == nullptr) {
            if (!slot.package.empty()) {
                (void)mShelf.chooseLater(slot.name, "");  // an empty choice of a known slot is never refused
                changed = true;
            }
            mStamps.erase(slot.name);
            continue;
        }
        const std::string stamp = wanted->file + "|" + fileStamp(wanted->file);
        // A slot left empty after a refused choice is not retried until its file's stamp changes.
        if (mStamps[slot.name] == stamp && (slot.package == wanted->file || slot.package.empty())) continue;
        mStamps[slot.name] = stamp;
        if (!mShelf.chooseLater(slot.name, wanted->file)) (void)mShelf.chooseLater(slot.name, "");
        changed = true;
    }
    if (changed && mOnChange) mOnChange();
}

} // namespace tavi
