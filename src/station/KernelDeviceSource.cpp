/*
 * Lists the attached devices on each call and keeps a record per path across calls. A device that
 * can be opened but has not yet answered a description query is asked again only once ASK_AGAIN
 * has passed since the last ask. A device that answered keeps its model and serial and is not
 * asked again. Records of paths no longer listed are dropped, so a device that returns starts
 * fresh. openEngine hands a path and firmware to a new DownloadEngine.
 */
#include "station/KernelDeviceSource.h"

#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "protocol/DownloadEngine.h"

namespace {

constexpr auto ASK_AGAIN = std::chrono::seconds(3);

// The first report of a query, as text.
std::string firstReport(const std::vector<std::string>& reports)
{
    // Records that do not parse are skipped. The first record that is a JSON object with a text
    // "value" wins, and "" means no record qualified.
    for (const std::string& record : reports) {
        const nlohmann::json parsed = nlohmann::json::parse(record, nullptr, false);
        if (parsed.is_object() && parsed.contains("value") && parsed["value"].is_string())
            return parsed["value"].get<std::string>();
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
        known.device.path = entry.path;
        known.device.accessible = entry.accessible();
        if (!entry.accessible()) {
            known.device.note = std::string("cannot open the device: ") + std::strerror(entry.openError) +
                                " (is the udev rule installed?)";
            // Cleared so that the device is queried again once it can be opened.
            known.answered = false;
        } else if (!known.answered && now - known.lastAsked >= ASK_AGAIN) {
            const DeviceDirectory::Entry answer = mDirectory.describe(entry.path);
            known.lastAsked = now;
            known.answered = answer.answered;
            known.device.model = answer.model;
            known.device.serial = answer.serial;
            // A query that went unanswered leaves its first report as the device's note.
            known.device.note = answer.answered ? "" : firstReport(answer.reports);
        }
        devices.push_back(known.device);
    }
    for (auto it = mKnown.begin(); it != mKnown.end();) {
        if (present.count(it->first) == 0) {
            it = mKnown.erase(it);
        } else {
            ++it;
        }
    }
    return devices;
}

std::unique_ptr<DownloadEngine> KernelDeviceSource::openEngine(const std::string& path, FirmwareData* firmware)
{
    return std::make_unique<DownloadEngine>(path, firmware);
}
