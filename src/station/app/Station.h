#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "station/app/StationOptions.h"

namespace tavi {

class BoardEvents;
class DeviceBoard;
class DeviceSource;
class EventHub;
class FlashJobs;
class HistoryStore;
class LineDatabase;
class LineForwarder;
class PackageShelf;
class ReleaseFollower;
class ReleaseFolder;
class ReleaseLock;
class StationServer;
class WorkOrder;

// The flashing station put together: device board, package shelf, flash
// jobs, history and the HTTP server, over one source of devices.
class Station {
public:
    // Opens the history and binds the port; the reason when a part cannot
    // be had (bad_option, record_unusable, token_unusable,
    // port_unavailable).
    static tavi::Expected<std::unique_ptr<Station>> open(const StationOptions& options, DeviceSource& source);
    ~Station();

    // Lines about the files made private and the journal lines skipped.
    std::vector<std::string> notes() const;
    // The file the address's token is kept in.
    const std::string& tokenFile() const { return mTokenFile; }
    // The address to open, token included.
    std::string url() const;
    // Serves until stop() (any thread, not a signal handler); then waits
    // for the flashes in progress.
    void run();
    void stop();
    // Stops taking flashes, tells the page how many still run, and stops
    // the server once they have ended; state and events are answered
    // meanwhile.
    void stopWhenDone();

    // Exit status of tavi4-station: prints usage, version or errors and
    // serves; SIGINT and SIGTERM stop it. source is used when serving.
    static int main(int argc, char** argv, DeviceSource& source);

    FlashJobs& jobs() { return *mJobs; }
    PackageShelf& shelf() { return *mShelf; }
    const ReleaseLock& releaseLock() const { return *mReleaseLock; }
    DeviceBoard& board() { return *mBoard; }
    // The current work order: set by a scan on the page, read by whatever
    // records a flash.
    WorkOrder& workOrder() { return *mWorkOrder; }

private:
    explicit Station(const StationOptions& options);
    // Puts the parts together, in order; the first that fails ends it.
    tavi::Status start(DeviceSource& source);

    bool mOpened = false;  // start() ended well
    StationOptions mOptions;
    std::unique_ptr<EventHub> mEvents;
    std::unique_ptr<HistoryStore> mHistory;
    std::unique_ptr<LineDatabase> mLine;
    std::unique_ptr<LineForwarder> mForwarder;
    // The release the station is locked to (engaged with --release). It is
    // declared before the shelf, so it outlives the shelf's check thread,
    // whose end of a check reads it.
    std::unique_ptr<ReleaseLock> mReleaseLock;
    std::unique_ptr<PackageShelf> mShelf;
    // The folder of releases without the line's database, and what keeps
    // the lock on the release in force.
    std::unique_ptr<ReleaseFolder> mReleaseFolder;
    std::unique_ptr<ReleaseFollower> mFollower;
    std::unique_ptr<BoardEvents> mBoardEvents;
    std::unique_ptr<DeviceBoard> mBoard;
    std::unique_ptr<FlashJobs> mJobs;
    std::unique_ptr<WorkOrder> mWorkOrder;
    std::unique_ptr<StationServer> mServer;
    std::thread mStopper;
    // The packages chosen, kept beside the history (FILE.chosen) and
    // chosen again when the station starts.
    std::string chosenPath() const { return mOptions.databasePath + ".chosen"; }
    void keepChosen();
    void chooseAgain();

    std::string mToken;
    std::string mTokenFile;
    std::vector<std::string> mNotes;  // about the token's folder
    std::atomic<bool> mRestoring{false};
    std::thread mRestore;
};

} // namespace tavi
