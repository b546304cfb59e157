#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

class DownloadEngine;
class FirmwareData;

// Builds the engine for one device path on the worker's own firmware copy.
using EngineFactory = std::function<std::unique_ptr<DownloadEngine>(const std::string& path, FirmwareData* firmware)>;

// Serves several devices at once, one thread per device, each with its own
// copy of the firmware set, then prints the summary line. Returns the exit
// status: 0 when every device succeeded.
int runMultiDevice(const std::vector<std::string>& devices, const FirmwareData& firmware, bool redownload);

// The same with engines from makeEngine (the default opens the device
// node at the path). makeEngine is called on the worker threads.
int runMultiDevice(const std::vector<std::string>& devices, const FirmwareData& firmware, bool redownload,
                   const EngineFactory& makeEngine);
