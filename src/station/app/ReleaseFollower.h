#pragma once
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace tavi {

class PackageShelf;
class ReleaseLock;
class ReleaseStore;

// Keeps a station locked to its release: looks up the release (a fixed
// NAME@VERSION, or the one the line activates for the station) every
// INTERVAL on a thread of its own, has the shelf check its packages when
// it changes or a package file changes on disk, and sets the lock. Nothing
// of this runs on a request path.
class ReleaseFollower {
public:
    static constexpr std::chrono::milliseconds INTERVAL{1000};

    // wanted: NAME@VERSION or "follow". onChange is told (from the
    // follower's thread) when the release in force or its problem changes.
    ReleaseFollower(ReleaseStore& store, ReleaseLock& lock, PackageShelf& shelf, std::string station,
                    std::string wanted, std::function<void()> onChange);
    ~ReleaseFollower();
    ReleaseFollower(const ReleaseFollower&) = delete;
    ReleaseFollower& operator=(const ReleaseFollower&) = delete;

    // One look (the thread does this every INTERVAL).
    void look();

private:
    // What a package file was when the shelf was last asked to check it.
    std::string fileStamp(const std::string& file) const;

    ReleaseStore& mStore;
    ReleaseLock& mLock;
    PackageShelf& mShelf;
    std::string mStation;
    std::string mWanted;
    std::function<void()> mOnChange;
    std::map<std::string, std::string> mStamps;  // by slot
    std::mutex mWakeMutex;
    std::condition_variable mWake;
    bool mStopping = false;
    std::thread mThread;
};

} // namespace tavi
