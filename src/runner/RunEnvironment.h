#pragma once
#include <functional>

#include "runner/MultiDeviceDriver.h"

namespace tavi {

class UsbSystem;

// What the command line works on: the system calls of the USB layer, the
// way an engine is built for a device path, and the clock of --wait.
// Tests put emulated devices behind it.
struct RunEnvironment {
    UsbSystem* usb = nullptr;
    // Builds the engine for one device path; also called on worker threads.
    EngineFactory makeEngine;
    // Sleeps this many milliseconds (between looks while waiting).
    std::function<void(unsigned int)> sleepMs;

    // The real kernel, engines that open the device node, a real sleep.
    static RunEnvironment host();
};

} // namespace tavi
