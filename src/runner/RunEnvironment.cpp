/*
 * Builds the environment of a real run: the kernel's USB layer, an engine factory that constructs
 * a DownloadEngine on the device path and firmware set with the given reporter, and a blocking
 * sleep on the calling thread.
 */
#include "runner/RunEnvironment.h"

#include <chrono>
#include <thread>

#include "protocol/DownloadEngine.h"
#include "usb/UsbSystem.h"

namespace tavi {

RunEnvironment RunEnvironment::host()
{
    RunEnvironment environment;
    environment.usb = &UsbSystem::kernel();
    environment.makeEngine = [](const std::string& path, const FirmwareData& firmware, Reporter& reporter) {
        return std::make_unique<DownloadEngine>(path, firmware, reporter);
    };
    environment.sleepMs = [](unsigned int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    return environment;
}

} // namespace tavi
