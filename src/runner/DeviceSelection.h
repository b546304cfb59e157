#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavi {

class Reporter;
struct RunEnvironment;

// Picks the devices of a run: those named with -d (each device once,
// however it is spelled), those whose serial number was asked for with
// --serial, or, with neither, those the scan finds. Optionally waits for
// them to appear first. Reports what it finds and what is wrong (a device
// present but not ours to open, a serial number nobody answers to).
class DeviceSelection {
public:
    // How often the bus is looked at while waiting.
    static constexpr unsigned int POLL_MS = 500;
    // A device that stays closed to this user this long while waiting is
    // reported (udev may need a moment to grant access to a new node).
    static constexpr unsigned int LOCKED_GRACE_MS = 2000;

    struct Request {
        std::vector<std::string> paths;   // -d, in command-line order
        std::vector<std::string> serials; // --serial, in command-line order
        bool wait = false;                // --wait
        std::optional<unsigned int> waitSeconds; // --wait=SECONDS; none: no limit
    };

    // What it finds and what is wrong goes to reporter.
    DeviceSelection(RunEnvironment& environment, Reporter& reporter);

    // The device paths to serve, in order; empty when none can be served
    // (the reason has been reported, except the final "cannot find device").
    // Sets failed when a requested serial number was not found.
    std::vector<std::string> select(const Request& request, bool& failed);
    // The serial number a device at path answered with while selecting
    // ("" when it was not asked: devices are asked only for --serial).
    std::string knownSerial(const std::string& path) const;

private:
    bool ready(const Request& request);
    void waitFor(const Request& request);
    std::vector<std::string> named(const std::vector<std::string>& paths);
    std::vector<std::string> bySerial(const Request& request, std::vector<std::string> devices, bool& failed);
    std::vector<std::string> scanned();
    std::string serialOf(const std::string& path);

    RunEnvironment& mEnvironment;
    Reporter& mReporter;
    // Serial numbers learnt while waiting, by device path.
    std::map<std::string, std::string> mSerials;
    // How long each closed device has been seen closed, and whether it was
    // reported.
    std::map<std::string, unsigned int> mLockedFor;
    std::map<std::string, bool> mLockedReported;
};

// The two lines for a device in download mode that this user may not open:
// "<path>: Permission denied" (the system's text) and the udev hint.
std::vector<std::string> lockedDeviceLines(const std::string& path, int error);

} // namespace tavi
