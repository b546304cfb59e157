#include "runner/DeviceDirectory.h"

#include "log/Log.h"
#include "protocol/DeviceInfoReport.h"
#include "usb/DeviceScanner.h"
#include "usb/UsbSystem.h"

namespace {

// Turns the calling thread's log output into records kept in a list, and
// restores the thread's own settings when it ends.
class RecordCapture {
public:
    explicit RecordCapture(std::vector<std::string>& records)
        : mCallback(Log::get_callback()), mRecordMode(Log::recordMode()), mDevice(Log::device())
    {
        Log::set_callback([&records](const std::string& record) { records.push_back(record); });
        Log::setRecordMode(true);
    }
    ~RecordCapture()
    {
        Log::setRecordMode(mRecordMode);
        Log::set_callback(mCallback);
        Log::setDevice(mDevice);
    }
    RecordCapture(const RecordCapture&) = delete;
    RecordCapture& operator=(const RecordCapture&) = delete;

private:
    Log::Callback mCallback;
    bool mRecordMode;
    std::string mDevice;
};

} // namespace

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
        if (entry.accessible()) entry = describe(entry.path);
    }
    return entries;
}

DeviceDirectory::Entry DeviceDirectory::describe(const std::string& path) const
{
    Entry entry;
    entry.path = path;
    RecordCapture capture(entry.reports);
    Log::setDevice(path);
    const DeviceInfo info = askDeviceInfo(path, mSystem, &entry.openError);
    entry.answered = info.answered;
    entry.model = info.model;
    entry.serial = info.serial;
    return entry;
}
