#include "runner/MultiDeviceDriver.h"

#include <exception>
#include <system_error>
#include <thread>

#include "log/JsonRecord.h"
#include "log/Reporter.h"
#include "package/FirmwareData.h"
#include "protocol/DownloadEngine.h"
#include "runner/DeviceRun.h"

namespace tavi {

namespace {

void worker(bool redownload, const EngineFactory& makeEngine, const std::string& path, const std::string& serial,
            const FirmwareData& firmware, DeviceRunResult& result, Reporter& reporter)
{
    // The thread reports for its device.
    reporter.deviceThread(path);
    // Nothing a device does may end the program under the other devices:
    // whatever escapes the run counts this device as failed.
    try {
        result = runDevice(path, firmware, redownload, makeEngine, reporter, serial);
    } catch (const std::exception& e) {
        std::string reason = e.what();
        reason = reason.empty() ? "unexpected error" : reason;
        reporter.print(path, reason);
        result = failedResult("run", tavi::Error(tavi::Cause::Unexpected, reason));
        result.serial = serial;
        reporter.record(result.record(path));
    }
}

} // namespace

std::vector<DeviceRunResult> runMultiDevice(const std::vector<std::string>& devices, const FirmwareData& firmware,
                                            bool redownload, const EngineFactory& makeEngine, Reporter& reporter,
                                            const std::map<std::string, std::string>& serials)
{
    reporter.parallelDevices();

    // Each thread writes its own result only.
    std::vector<DeviceRunResult> results(devices.size());
    std::vector<std::thread> threads;
    threads.reserve(devices.size());
    for (size_t i = 0; i < devices.size(); ++i) {
        const std::string& path = devices[i];
        const auto known = serials.find(path);
        const std::string serial = known == serials.end() ? "" : known->second;
        // A thread the system will not give us fails only this device; the
        // devices already running go on.
        try {
            threads.emplace_back(worker, redownload, std::cref(makeEngine), std::cref(path), serial,
                                 std::cref(firmware), std::ref(results[i]), std::ref(reporter));
        } catch (const std::system_error& e) {
            const std::string reason = std::string("Can not start a thread for this device : ") + e.what();
            reporter.print(path, reason);
            results[i] = failedResult("start", tavi::Error(tavi::Cause::HostIoError, reason));
            results[i].serial = serial;
            reporter.record(results[i].record(path));
        }
    }
    for (std::thread& thread : threads) {
        if (thread.joinable()) thread.join();
    }

    int ok = 0;
    for (const DeviceRunResult& result : results) ok += result.success ? 1 : 0;
    const int failed = static_cast<int>(devices.size()) - ok;
    reporter.info("MAIN", "All threads completed. (succeed " + std::to_string(ok) + " / failed " + std::to_string(failed) + ")");
    reporter.record(summaryRecord(results));
    return results;
}

} // namespace tavi
