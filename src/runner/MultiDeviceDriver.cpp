#include "runner/MultiDeviceDriver.h"

#include <exception>
#include <system_error>
#include <thread>

#include "log/JsonRecord.h"
#include "log/Log.h"
#include "package/FirmwareData.h"
#include "protocol/DownloadEngine.h"
#include "runner/DeviceRun.h"

namespace {

void worker(bool redownload, const EngineFactory& makeEngine, const std::string& path,
            const FirmwareData& firmware, DeviceRunResult& result, bool records)
{
    // The thread reports as the main thread does (records or lines), naming
    // its device.
    Log::setRecordMode(records);
    Log::setDevice(path);
    // Nothing a device does may end the program under the other devices:
    // whatever escapes the run counts this device as failed.
    try {
        result = runDevice(path, firmware, redownload, makeEngine);
    } catch (const std::exception& e) {
        std::string reason = e.what();
        reason = reason.empty() ? "unexpected error" : reason;
        Log::print(path, reason);
        result = failedResult("run", tavi::Error(tavi::Cause::Unexpected, reason));
        if (records) Log::emit(result.record(path));
    }
}

} // namespace

std::vector<DeviceRunResult> runMultiDevice(const std::vector<std::string>& devices, const FirmwareData& firmware,
                                            bool redownload, const EngineFactory& makeEngine)
{
    Log::setMultiDeviceMode(true);
    const bool records = Log::recordMode();

    // Each thread writes its own result only.
    std::vector<DeviceRunResult> results(devices.size());
    std::vector<std::thread> threads;
    threads.reserve(devices.size());
    for (size_t i = 0; i < devices.size(); ++i) {
        const std::string& path = devices[i];
        // A thread the system will not give us fails only this device; the
        // devices already running go on.
        try {
            threads.emplace_back(worker, redownload, std::cref(makeEngine), std::cref(path), std::cref(firmware),
                                 std::ref(results[i]), records);
        } catch (const std::system_error& e) {
            const std::string reason = std::string("Can not start a thread for this device : ") + e.what();
            Log::print(path, reason);
            results[i] = failedResult("start", tavi::Error(tavi::Cause::HostIoError, reason));
            if (records) Log::emit(results[i].record(path));
        }
    }
    for (std::thread& thread : threads) {
        if (thread.joinable()) thread.join();
    }

    int ok = 0;
    for (const DeviceRunResult& result : results) ok += result.success ? 1 : 0;
    const int failed = static_cast<int>(devices.size()) - ok;
    Log::info("MAIN", "All threads completed. (succeed " + std::to_string(ok) + " / failed " + std::to_string(failed) + ")");
    if (records) Log::emit(summaryRecord(results));
    return results;
}
