/*
 * Decides which download-mode devices a run serves: devices named by path, devices that answer to
 * a requested serial number, or every usable device a scan finds. select() can first wait in
 * waitFor(), which polls ready() every POLL_MS. It then drops named paths that point to the same
 * node, and adds serial matches or the scan. Serial numbers are cached in mSerials by path once a
 * device answers. Devices that cannot be opened are reported with an access hint, tracked in
 * mLockedFor and mLockedReported.
 */
#include "runner/DeviceSelection.h"

#include <cstdio>
#include <cstring>
#include <set>

#include "log/Reporter.h"
#include "runner/DeviceDirectory.h"
#include "runner/RunEnvironment.h"
#include "usb/DeviceScanner.h"
#include "usb/UsbOpenError.h"
#include "usb/UsbSystem.h"

namespace tavi {

namespace {

void reportLocked(const std::string& path, int error, Reporter& reporter)
{
    for (const std::string& line : lockedDeviceLines(path, error)) reporter.print("MAIN", line);
}

} // namespace

std::vector<std::string> lockedDeviceLines(const std::string& path, int error)
{
    // Gives two lines: the path with the system's text for error, then the access hint.
    return {path + ": " + std::strerror(error), UsbOpenError::ACCESS_HINT};
}

DeviceSelection::DeviceSelection(RunEnvironment& environment, Reporter& reporter)
    : mEnvironment(environment), mReporter(reporter)
{
}

std::string DeviceSelection::knownSerial(const std::string& path) const
{
    auto known = mSerials.find(path);
    // Only looks in the cache and never asks the device.
    return known == mSerials.end() ? "" : known->second;
}

std::string DeviceSelection::serialOf(const std::string& path)
{
    auto known = mSerials.find(path);
    if (known != mSerials.end()) return known->second;
    // On a cache miss, the device is asked through a new DeviceDirectory on the environment's USB
    // system.
    const DeviceDirectory::Entry entry = DeviceDirectory(*mEnvironment.usb).describe(path);
    // Only an answer is remembered: a device that was busy is asked again.
    if (entry.answered) mSerials[path] = entry.serial;
    return entry.serial;
}

bool DeviceSelection::ready(const Request& request)
{
    UsbSystem& usb = *mEnvironment.usb;
    for (const std::string& path : request.paths) {
        // Every named path must pass checkDeviceNode before anything counts as ready.
        if (usb.checkDeviceNode(path) != 0) return false;
    }
    // Named paths with no serial numbers need no scan.
    if (!request.paths.empty() && request.serials.empty()) return true;

    std::set<std::string> serials;
    bool anyUsable = false;
    for (const FoundDevice& found : findDownloadDevices(usb)) {
        if (found.openError != 0) {
            // lockedFor adds POLL_MS for each earlier poll that saw the device locked. Once that
            // reaches LOCKED_GRACE_MS the device is reported, and only once, so a node locked for
            // a short time is not reported.
            unsigned int& lockedFor = mLockedFor[found.path];
            if (lockedFor >= LOCKED_GRACE_MS && !mLockedReported[found.path]) {
                reportLocked(found.path, found.openError, mReporter);
                mLockedReported[found.path] = true;
            }
            lockedFor += POLL_MS;
            continue;
        }
        anyUsable = true;
        // Serial numbers are asked for only when the request names some.
        if (!request.serials.empty()) serials.insert(serialOf(found.path));
    }
    if (request.serials.empty()) return anyUsable;
    for (const std::string& serial : request.serials) {
        // Every requested serial must belong to a usable device; extra devices do not matter.
        if (!serials.count(serial)) return false;
    }
    return true;
}

void DeviceSelection::waitFor(const Request& request)
{
    if (ready(request)) return;
    const std::string limit =
        request.waitSeconds ? " (up to " + std::to_string(*request.waitSeconds) + " s)" : "";
    mReporter.info("MAIN", "Waiting for the device" + limit + "...");
    unsigned long waitedMs = 0;
    // With no waitSeconds this loops until ready; with 5 s it polls until waitedMs reaches 5000.
    while (!request.waitSeconds || waitedMs < *request.waitSeconds * 1000UL) {
        mEnvironment.sleepMs(POLL_MS);
        waitedMs += POLL_MS;
        if (ready(request)) return;
    }
    // Giving up is not a failure here: select goes on with whatever is found.
    mReporter.info("MAIN", "Gave up waiting for the device");
}

std::vector<std::string> DeviceSelection::named(const std::vector<std::string>& paths)
{
    std::vector<std::string> devices;
    std::map<std::string, std::string> firstByIdentity;
    for (const std::string& path : paths) {
        // Paths with the same node identity collapse to the first one. For example, two paths to
        // one device serve it once, under the first path.
        const std::string identity = mEnvironment.usb->nodeIdentity(path);
        auto seen = firstByIdentity.find(identity);
        if (seen != firstByIdentity.end()) {
            mReporter.print("MAIN", path + " names the same device as " + seen->second + ": it is served once");
            continue;
        }
        firstByIdentity[identity] = path;
        devices.push_back(path);
    }
    return devices;
}

std::vector<std::string> DeviceSelection::bySerial(const Request& request, std::vector<std::string> devices,
                                                   bool& failed)
{
    std::set<std::string> identities;
    // The identities of the named devices keep a serial match from adding the same device twice.
    for (const std::string& path : devices) identities.insert(mEnvironment.usb->nodeIdentity(path));

    std::vector<FoundDevice> found = findDownloadDevices(*mEnvironment.usb);
    for (const std::string& serial : request.serials) {
        bool matched = false;
        for (const FoundDevice& device : found) {
            // Devices that cannot be opened are never asked, so they cannot match.
            if (device.openError != 0 || serialOf(device.path) != serial) continue;
            matched = true;
            // Every usable device with the serial is added, not only the first.
            if (identities.insert(mEnvironment.usb->nodeIdentity(device.path)).second) devices.push_back(device.path);
        }
        if (!matched) {
            mReporter.print("MAIN", "No device in download mode answers to serial number " + serial);
            failed = true;
        }
    }
    for (const FoundDevice& device : found) {
        // Locked devices that were not reported while waiting are reported now, after the
        // matching.
        if (device.openError != 0 && !mLockedReported[device.path]) reportLocked(device.path, device.openError, mReporter);
    }
    return devices;
}

std::vector<std::string> DeviceSelection::scanned()
{
    std::vector<std::string> devices;
    const std::vector<FoundDevice> found = findDownloadDevices(*mEnvironment.usb);
    for (const FoundDevice& device : found) {
        if (device.openError != 0) continue;
        mReporter.deviceFound(device.path);
        devices.push_back(device.path);
    }
    for (const FoundDevice& device : found) {
        if (device.openError != 0 && !mLockedReported[device.path]) reportLocked(device.path, device.openError, mReporter);
    }
    return devices;
}

std::vector<std::string> DeviceSelection::select(const Request& request, bool& failed)
{
    failed = false;
    if (request.wait) waitFor(request);
    std::vector<std::string> devices = named(request.paths);
    if (!request.serials.empty()) {
        devices = bySerial(request, devices, failed);
        // A single unmatched serial empties the whole selection.
        if (failed) return {};
        return devices;
    }
    // Only a request with neither paths nor serial numbers falls back to the scan; named paths are
    // served as given.
    if (request.paths.empty()) devices = scanned();
    return devices;
}

} // namespace tavi
