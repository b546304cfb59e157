#include "station/app/Station.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <cstdio>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <pthread.h>
#include <stdexcept>
#include <thread>

#include "TaviConfig.h"
#include "station/http/AccessGuard.h"
#include "station/http/BoardEvents.h"
#include "station/http/Wire.h"
#include "station/flash/DeviceBoard.h"
#include "station/http/EventHub.h"
#include "station/flash/FlashJobs.h"
#include "station/record/HistoryStore.h"
#include "station/record/PrivateFile.h"
#include "station/line/LineDatabase.h"
#include "station/line/LineForwarder.h"
#include "station/flash/PackageShelf.h"
#include "station/flash/WorkOrder.h"
#include "station/flash/ReleaseLock.h"
#include "station/app/ReleaseFollower.h"
#include "station/record/ReleaseFolder.h"
#include "station/http/StationServer.h"

namespace tavi {

Station::Station(const StationOptions& options) : mOptions(options) {}

tavi::Expected<std::unique_ptr<Station>> Station::open(const StationOptions& options, DeviceSource& source)
{
    std::unique_ptr<Station> station(new Station(options));
    try {
        const tavi::Status started = station->start(source);
        if (!started) return started.error();
    } catch (const std::exception& e) {
        // A part that throws where its own room did not expect it.
        return tavi::fail(tavi::Cause::Unexpected, e.what());
    }
    station->mOpened = true;
    return station;
}

tavi::Status Station::start(DeviceSource& source)
{
    const StationOptions& options = mOptions;
    std::error_code error;
    if (!std::filesystem::is_directory(options.firmwareDir, error))
        return tavi::fail(tavi::Cause::BadOption, "firmware directory " + options.firmwareDir + " is not a directory");

    mEvents = std::make_unique<EventHub>();
    tavi::Expected<std::unique_ptr<HistoryStore>> history =
        HistoryStore::open(options.databasePath, std::chrono::milliseconds(5000), options.stationName);
    if (!history) return history.error();
    mHistory = std::move(*history);
    EventHub* events = mEvents.get();
    mShelf = std::make_unique<PackageShelf>(options.firmwareDir, [this, events] {
        events->publish(Wire::SLOTS, Wire::dump(Wire::slots(*mShelf)));
        // A release's packages checked: whether it can be flashed changes.
        if (mReleaseLock && mReleaseLock->engaged())
            events->publish(Wire::RELEASE, Wire::dump(Wire::release(*mReleaseLock, *mShelf)));
        keepChosen();
    });
    mBoardEvents = std::make_unique<BoardEvents>(*mEvents);
    mBoard = std::make_unique<DeviceBoard>(source, *mBoardEvents);
    mReleaseLock = std::make_unique<ReleaseLock>(!options.release.empty());
    mJobs = std::make_unique<FlashJobs>(*mBoard, *mShelf, *mHistory, source, mReleaseLock.get());
    mWorkOrder = std::make_unique<WorkOrder>(options.workOrderPattern.empty() ? WorkOrder::DEFAULT_PATTERN
                                                                              : options.workOrderPattern);
    DeviceBoard* board = mBoard.get();
    FlashJobs* jobs = mJobs.get();
    mBoard->setOnArrival([jobs](const DeviceBoard::Row& row) { jobs->arrived(row.path, row.key); });
    HistoryStore* journal = mHistory.get();
    auto told = std::make_shared<std::string>();
    mHistory->setListener([board](int64_t id) { board->recorded(id); },
                          [events, history = journal, told] {
                              const std::string problem = history->problem();
                              events->publish(Wire::HISTORY, Wire::historyState(*history));
                              // Said once on the terminal too, and when it clears.
                              if (problem == *told) return;
                              if (!problem.empty())
                                  std::fprintf(stderr, "tavi4-station: history: %s\n", problem.c_str());
                              else if (!told->empty())
                                  std::fprintf(stderr, "tavi4-station: history: every flash is recorded again\n");
                              *told = problem;
                          });

    if (!options.lineDatabase.empty()) {
        mLine = std::make_unique<LineDatabase>(options.lineDatabase);
        // The page hears of every change; the terminal when the database
        // goes away and when it is back.
        auto wasAway = std::make_shared<bool>(false);
        mForwarder = std::make_unique<LineForwarder>(*mHistory, *mLine, [events, wasAway](const LineForwarder& line) {
            events->publish(Wire::LINE, Wire::lineState(&line));
            const LineForwarder::State state = line.state();
            if (state.away == *wasAway) return;
            *wasAway = state.away;
            if (state.away)
                std::fprintf(stderr, "tavi4-station: %s (%s)\n", line.notice().c_str(), state.reason.c_str());
            else
                std::fprintf(stderr, "tavi4-station: line database back, records forwarded again\n");
        });
    }

    if (!options.release.empty()) {
        ReleaseStore* store = mLine.get();
        if (store == nullptr) {
            mReleaseFolder = std::make_unique<ReleaseFolder>(options.releasesDir);
            store = mReleaseFolder.get();
        }
        mFollower = std::make_unique<ReleaseFollower>(*store, *mReleaseLock, *mShelf, options.stationName,
                                                      options.release, [this, events] {
            events->publish(Wire::RELEASE, Wire::dump(Wire::release(*mReleaseLock, *mShelf)));
        });
    }

    // The token is kept, so the address stays the same across restarts
    // and an open page finds the station again by itself: in the file
    // named, else in one of the user's own under the user's state folder.
    mTokenFile = options.tokenFile;
    if (mTokenFile.empty()) {
        mTokenFile = StationOptions::defaultTokenPath();
        const std::string folder = std::filesystem::path(mTokenFile).parent_path().string();
        std::string note;
        const tavi::Status privateFolder = PrivateFile::folder(folder, note);
        if (!privateFolder)
            return tavi::fail(tavi::Cause::TokenUnusable,
                              "token folder " + folder + " : " + privateFolder.error().detail());
        if (!note.empty()) mNotes.push_back(note);
    }
    tavi::Expected<std::string> token = AccessGuard::tokenFromFile(mTokenFile);
    if (!token) return token.error();
    mToken = *token;
    StationServer::Parts parts{*mBoard, *mShelf, *mJobs, *mHistory, *mEvents, mLine.get(), mForwarder.get(),
                               mWorkOrder.get(), mReleaseLock.get()};
    mServer = std::make_unique<StationServer>(parts,
                                              AccessGuard(mToken, options.port, options.allowedHosts));
    return mServer->bind(options.bindAddress, options.port);
}

Station::~Station()
{
    if (!mOpened) return;  // a start that failed: nothing ran
    if (mStopper.joinable()) mStopper.join();
    if (mRestore.joinable()) mRestore.join();
    mFollower.reset();
    if (mBoard) mBoard->stop();
    if (mJobs) mJobs->waitAll();
    mForwarder.reset();
    if (mHistory) {
        mHistory->setListener(nullptr, nullptr);
        mHistory->retry();
        if (mHistory->unrecorded() != 0)
            std::fprintf(stderr, "tavi4-station: history: %s\n", mHistory->problem().c_str());
    }
}

std::vector<std::string> Station::notes() const
{
    std::vector<std::string> notes = mHistory->notes();
    notes.insert(notes.end(), mNotes.begin(), mNotes.end());
    return notes;
}

std::string Station::url() const
{
    std::string host = mOptions.bindAddress;
    if (host == "0.0.0.0") host = "127.0.0.1";
    if (host == "::") host = "::1";
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    // The token goes in the fragment: the browser never sends it anywhere,
    // the page takes it from there.
    return "http://" + host + ":" + std::to_string(mServer->port()) + "/#token=" + mToken;
}

void Station::keepChosen()
{
    // A station locked to a release flashes the release's packages, not
    // a choice of its own.
    if (mRestoring.load() || !mShelf || !mOptions.release.empty()) return;
    nlohmann::json chosen = nlohmann::json::object();
    for (const PackageShelf::Slot& slot : mShelf->slots())
        if (!slot.package.empty()) chosen[slot.name] = slot.package;
    // Written whole beside the history, then renamed over the old list.
    // Whatever lies at the temporary name (a link, a FIFO) is removed, not
    // followed or waited on.
    const std::string path = chosenPath();
    const std::string temporary = path + ".new";
    ::unlink(temporary.c_str());
    std::string note;
    const tavi::Expected<int> opened = PrivateFile::open(temporary, O_WRONLY | O_CREAT | O_EXCL, note);
    if (!opened) return;
    const int fd = *opened;
    const std::string text = chosen.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written) return;
    std::error_code ignored;
    std::filesystem::rename(temporary, path, ignored);
}

void Station::chooseAgain()
{
    if (!mOptions.release.empty()) return;
    const std::string path = chosenPath();
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return;
    std::string note;
    const tavi::Expected<int> opened = PrivateFile::open(path, O_RDONLY, note);
    if (!opened) {
        std::fprintf(stderr, "tavi4-station: the packages chosen before are not chosen again: %s : %s\n", path.c_str(),
                     opened.error().detail().c_str());
        return;
    }
    const int fd = *opened;
    if (!note.empty()) std::fprintf(stderr, "tavi4-station: %s\n", note.c_str());
    // A list of a few slots: what goes past its bound is no list of ours.
    std::string text(64 * 1024, '\0');
    const ssize_t got = ::read(fd, text.data(), text.size());
    ::close(fd);
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    const nlohmann::json chosen = nlohmann::json::parse(text, nullptr, false);
    if (!chosen.is_object() || chosen.empty()) return;
    mRestoring.store(true);
    // Verified again, one after another, while the page is already served.
    mRestore = std::thread([this, chosen] {
        for (const auto& [slot, package] : chosen.items()) {
            if (!package.is_string()) continue;
            const tavi::Status again = mShelf->choose(slot, package.get<std::string>());
            if (!again)
                std::fprintf(stderr, "tavi4-station: %s %s not chosen again: %s\n", slot.c_str(),
                             package.get<std::string>().c_str(), again.error().detail().c_str());
        }
        mRestoring.store(false);
        keepChosen();
    });
}

void Station::run()
{
    chooseAgain();
    mBoard->start();
    mServer->serve();
    if (mStopper.joinable()) mStopper.join();
    mBoard->stop();
    mJobs->waitAll();
}

void Station::stop() { mServer->stop(); }

void Station::stopWhenDone()
{
    if (mStopper.joinable()) return;
    mJobs->stopTaking();
    EventHub* events = mEvents.get();
    mStopper = std::thread([this, events] {
        int told = -1;
        for (;;) {
            const int running = mJobs->running();
            if (running != told) events->publish(Wire::STOPPING, Wire::stopping(running));
            told = running;
            if (running == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        mServer->stop();
    });
}

int Station::main(int argc, char** argv, DeviceSource& source)
{
    StationOptions options;
    const tavi::Status parsed = options.parse(argc, argv);
    if (!parsed) {
        std::fprintf(stderr, "tavi4-station: %s\n%s", parsed.error().detail().c_str(), StationOptions::usage());
        return 2;
    }
    if (options.help) {
        std::fputs(StationOptions::usage(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("tavi4-station %s\n", TAVI_VERSION);
        return 0;
    }

    // Everything the station makes is its user's alone.
    ::umask(077);
    // Signals are taken by one thread that stops the server; every other
    // thread (the server's, the flashes') is started with them blocked.
    // It runs before the first file is opened: a start that hangs on one
    // still ends on SIGTERM.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    // The first signal stops the station once the flashes in progress
    // have finished; a second one ends it at once (those flashes show as
    // interrupted the next time a station opens the history). One while
    // the station starts ends it at once: nothing is flashing yet.
    std::atomic<bool> served{false};
    std::atomic<Station*> live{nullptr};
    std::thread signals([&live, &served, stopSignals] {
        int stops = 0;
        for (;;) {
            int signal = 0;
            sigwait(&stopSignals, &signal);
            if (served) return;
            Station* station = live.load();
            if (station == nullptr) {
                std::fputs("tavi4-station: stopped while starting\n", stdout);
                std::fflush(stdout);
                std::_Exit(1);
            }
            if (++stops == 1) {
                std::fputs("tavi4-station: stopping (flashes in progress finish first)\n", stdout);
                std::fflush(stdout);
                station->stopWhenDone();
            } else {
                std::fputs("tavi4-station: stopping now (flashes in progress are cut off)\n", stdout);
                std::fflush(stdout);
                std::_Exit(1);
            }
        }
    });
    const auto endSignals = [&signals, &served] {
        // The signal thread may still wait: wake it with a signal of our own.
        served = true;
        pthread_kill(signals.native_handle(), SIGTERM);
        signals.join();
    };

    tavi::Expected<std::unique_ptr<Station>> opened = Station::open(options, source);
    if (!opened) {
        std::fprintf(stderr, "tavi4-station: %s\n", opened.error().detail().c_str());
        endSignals();
        return 1;
    }
    std::unique_ptr<Station> station = std::move(*opened);
    for (const std::string& note : station->notes()) std::fprintf(stderr, "tavi4-station: %s\n", note.c_str());
    std::printf("tavi4-station: packages from %s\n", options.firmwareDir.c_str());
    std::printf("tavi4-station: history in %s\n", options.databasePath.c_str());
    if (!options.lineDatabase.empty())
        std::printf("tavi4-station: station %s, forwarding to the line database\n", options.stationName.c_str());
    if (options.release == "follow")
        std::printf("tavi4-station: locked to the release the line activates for station %s\n",
                    options.stationName.c_str());
    else if (!options.release.empty())
        std::printf("tavi4-station: locked to release %s\n", options.release.c_str());
    const bool loopback = options.bindAddress.rfind("127.", 0) == 0 || options.bindAddress == "::1" ||
                          options.bindAddress == "localhost";
    if (!loopback)
        std::fprintf(stderr,
                     "tavi4-station: warning: listening on %s, not on this machine only: anyone who reaches it "
                     "and has the address below can flash the devices on this bench\n",
                     options.bindAddress.c_str());
    // Where the address's token is kept (the file's name, never the token).
    std::printf("tavi4-station: the address's token is kept in %s\n", station->tokenFile().c_str());
    std::printf("tavi4-station: open %s\n", station->url().c_str());
    std::fflush(stdout);
    live = station.get();
    station->run();
    endSignals();
    return 0;
}

} // namespace tavi
