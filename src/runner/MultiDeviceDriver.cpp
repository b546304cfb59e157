#include "runner/MultiDeviceDriver.h"

#include <atomic>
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
            const FirmwareData& firmware, std::atomic<int>& succeeded, bool records)
{
    // The thread reports as the main thread does (records or lines), naming
    // its device.
    Log::setRecordMode(records);
    Log::setDevice(path);
    // Nothing a device does may end the program under the other devices:
    // whatever escapes the run counts this device as failed.
    bool ok = false;
    try {
        ok = runDevice(path, firmware, redownload, makeEngine).success;
    } catch (const std::exception& e) {
        std::string reason = e.what();
        reason = reason.empty() ? "unexpected error" : reason;
        Log::print(path, reason);
        if (records) {
            Log::emit(JsonRecord("result").text("device", path).boolean("success", false).text("step", "run").text("reason", reason));
        }
    }
    if (ok) succeeded.fetch_add(1);
}

} // namespace

int runMultiDevice(const std::vector<std::string>& devices, const FirmwareData& firmware, bool redownload,
                   const EngineFactory& makeEngine)
{
    Log::setMultiDeviceMode(true);
    std::atomic<int> succeeded{0};
    const bool records = Log::recordMode();

    std::vector<std::thread> threads;
    threads.reserve(devices.size());
    for (const std::string& path : devices) {
        // A thread the system will not give us fails only this device; the
        // devices already running go on.
        try {
            threads.emplace_back(worker, redownload, std::cref(makeEngine), std::cref(path), std::cref(firmware),
                                 std::ref(succeeded), records);
        } catch (const std::system_error& e) {
            Log::print(path, std::string("Can not start a thread for this device : ") + e.what());
            if (records) {
                Log::emit(JsonRecord("result").text("device", path).boolean("success", false).text("step", "start")
                              .text("reason", std::string("Can not start a thread for this device : ") + e.what()));
            }
        }
    }
    for (std::thread& thread : threads) {
        if (thread.joinable()) thread.join();
    }

    const int ok = succeeded.load();
    const int failed = static_cast<int>(devices.size()) - ok;
    Log::info("MAIN", "All threads completed. (succeed " + std::to_string(ok) + " / failed " + std::to_string(failed) + ")");
    if (records) Log::emit(JsonRecord("summary").number("succeeded", ok).number("failed", failed));
    return ok == static_cast<int>(devices.size()) ? 0 : 1;
}
