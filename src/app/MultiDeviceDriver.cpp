/*
 * Runs the same download or redownload on several devices at once, one thread per device, and then
 * logs how many succeeded. Each thread gets its own FirmwareData copy and its own DownloadEngine,
 * so the only state the threads share is the atomic success counter. The operation and the path
 * are passed by reference and stay valid because every thread is joined before the function
 * returns.
 */
#include "app/MultiDeviceDriver.h"

#include <atomic>
#include <functional>
#include <thread>

#include "firmware/FirmwareData.h"
#include "log/Log.h"
#include "protocol/DownloadEngine.h"

namespace {

using Operation = std::function<bool(DownloadEngine*)>;

// The firmware set is taken by value, so this thread's engine never sees another thread's copy.
void worker(const Operation& operation, const std::string& path, FirmwareData firmware, std::atomic<int>& succeeded)
{
    DownloadEngine engine(path, &firmware);
    if (operation(&engine)) succeeded.fetch_add(1);
}

} // namespace

int runMultiDevice(const std::vector<std::string>& devices, const FirmwareData& firmware, bool redownload)
{
    Log::setMultiDeviceMode(true);
    std::atomic<int> succeeded{0};
    const Operation operation = redownload ? Operation(runRedownload) : Operation(runDownload);

    std::vector<std::thread> threads;
    threads.reserve(devices.size());
    for (const std::string& path : devices) {
        FirmwareData copy(firmware);
        // std::cref and std::ref make the thread hold references instead of copies; the moved copy
        // becomes the worker's own parameter.
        threads.emplace_back(worker, std::cref(operation), std::cref(path), std::move(copy), std::ref(succeeded));
    }
    for (std::thread& thread : threads) {
        if (thread.joinable()) thread.join();
    }

    const int ok = succeeded.load();
    const int failed = static_cast<int>(devices.size()) - ok;
    Log::info("MAIN", "All threads completed. (succeed " + std::to_string(ok) + " / failed " + std::to_string(failed) + ")");
    // One failure makes the status 1; for example, 3 devices with 2 successes log "succeed 2 /
    // failed 1" and return 1.
    return ok == static_cast<int>(devices.size()) ? 0 : 1;
}
