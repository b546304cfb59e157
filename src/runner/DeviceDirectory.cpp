/*
 * Lists the download-mode devices on mSystem and fills in each one's model and serial number by
 * asking it through askDeviceInfo.
 */
#include "runner/DeviceDirectory.h"

#include "log/RecordListReporter.h"
#include "protocol/DeviceInfoReport.h"
#include "usb/DeviceScanner.h"
#include "usb/UsbSystem.h"

namespace tavi {

DeviceDirectory::DeviceDirectory() : DeviceDirectory(UsbSystem::kernel()) {}

DeviceDirectory::DeviceDirectory(UsbSystem& system) : mSystem(system) {}

std::vector<DeviceDirectory::Entry> DeviceDirectory::listPaths() const
{
    std::vector<Entry> entries;
    for (const FoundDevice& found : findDownloadDevices(mSystem)) {
        Entry entry;
        entry.path = found.path;
        entry.openError = found.openError;
        entries.push_back(entry);
    }
    return entries;
}

std::vector<DeviceDirectory::Entry> DeviceDirectory::list() const
{
    std::vector<Entry> entries = listPaths();
    for (Entry& entry : entries) {
        // Devices that could not be opened keep the openError from the scan and are not asked.
        if (entry.accessible()) entry = describe(entry.path);
    }
    return entries;
}

DeviceDirectory::Entry DeviceDirectory::describe(const std::string& path) const
{
    Entry entry;
    entry.path = path;
    // What the query reports is gathered into entry.reports rather than printed; askDeviceInfo
    // also sets entry.openError.
    RecordListReporter reports(path, entry.reports);
    const DeviceInfo info = askDeviceInfo(path, mSystem, reports, &entry.openError);
    entry.answered = info.answered;
    entry.model = info.model;
    entry.serial = info.serial;
    return entry;
}

} // namespace tavi
