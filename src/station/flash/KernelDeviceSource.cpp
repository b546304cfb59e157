/*
 * Lists the download-mode devices for each look and keeps what was learned of each path between
 * looks. The physical port is found only when a path is first seen. The model and serial are asked
 * for while a device has not answered, at most once per ASK_AGAIN. A device that cannot be opened
 * gets a note with the open error. Paths that are no longer listed are forgotten, so a returning
 * device is looked up afresh.
 */
#include "station/flash/KernelDeviceSource.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "protocol/DownloadEngine.h"

namespace tavi {

namespace {

// How long attached() waits, after asking a device that gave no answer, before asking it again.
constexpr auto ASK_AGAIN = std::chrono::seconds(3);

// The first report of a query, as text.
std::string firstReport(const std::vector<std::string>& reports)
{
    for (const std::string& record : reports) {
        // Parsing without exceptions turns text that is not JSON into a discarded value, which
        // fails is_object and is skipped.
        const nlohmann::json parsed = nlohmann::json::parse(record, nullptr, false);
        if (parsed.is_object() && parsed.contains("value") && parsed["value"].is_string())
            return parsed["value"].get<std::string>();
    }
    return "";
}

// The physical port of the device node /dev/bus/usb/BBB/DDD: the name of
// its folder under /sys/bus/usb/devices ("1-1.4"), whose busnum and devnum
// are the node's numbers; "" when none is found.
std::string physicalPort(const std::string& path)
{
    unsigned bus = 0, address = 0;
    // For example, "/dev/bus/usb/001/004" gives bus 1 and address 4; any other form of path gives
    // "".
    if (std::sscanf(path.c_str(), "/dev/bus/usb/%u/%u", &bus, &address) != 2) return "";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/bus/usb/devices", error)) {
        const std::string name = entry.path().filename().string();
        // Names with a colon and names starting with "usb" are skipped.
        if (name.find(':') != std::string::npos || name.rfind("usb", 0) == 0) continue;
        unsigned entryBus = 0, entryAddress = 0;
        std::ifstream busFile(entry.path() / "busnum"), devFile(entry.path() / "devnum");
        if (busFile >> entryBus && devFile >> entryAddress && entryBus == bus && entryAddress == address) return name;
    }
    return "";
}

} // namespace

std::vector<DeviceSource::Device> KernelDeviceSource::attached()
{
    const auto now = std::chrono::steady_clock::now();
    std::vector<Device> devices;
    std::set<std::string> present;
    for (const DeviceDirectory::Entry& entry : mDirectory.listPaths()) {
        present.insert(entry.path);
        Known& known = mKnown[entry.path];
        // An empty stored path marks an entry that operator[] has just created.
        if (known.device.path.empty()) known.device.port = physicalPort(entry.path);
        known.device.path = entry.path;
        known.device.accessible = entry.accessible();
        if (!entry.accessible()) {
            known.device.note = std::string("cannot open the device: ") + std::strerror(entry.openError) +
                                " (is the udev rule installed?)";
            // Clearing answered means the device is asked again once it can be opened.
            known.answered = false;
        } else if (!known.answered && now - known.lastAsked >= ASK_AGAIN) {
            const DeviceDirectory::Entry answer = mDirectory.describe(entry.path);
            known.lastAsked = now;
            known.answered = answer.answered;
            known.device.model = answer.model;
            known.device.serial = answer.serial;
            known.device.note = answer.answered ? "" : firstReport(answer.reports);
        }
        devices.push_back(known.device);
    }
    // Drops entries for paths missing from this listing.
    for (auto it = mKnown.begin(); it != mKnown.end();) {
        if (present.count(it->first) == 0) {
            it = mKnown.erase(it);
        } else {
            ++it;
        }
    }
    return devices;
}

std::unique_ptr<DownloadEngine> KernelDeviceSource::openEngine(const std::string& path, const FirmwareData& firmware,
                                                               Reporter& reporter)
{
    return std::make_unique<DownloadEngine>(path, firmware, reporter);
}

} // namespace tavi
