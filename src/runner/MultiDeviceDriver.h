#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

class DownloadEngine;
class FirmwareData;
struct DeviceRunResult;

// Builds the engine for one device path on the firmware set every device
// shares.
using EngineFactory = std::function<std::unique_ptr<DownloadEngine>(const std::string& path, const FirmwareData& firmware)>;

// Serves several devices at once, one thread per device, all reading the
// one firmware set, then prints the summary line. Returns each device's
// result, in the order of devices (exitStatus gives the exit status).
// makeEngine builds each device's engine and is called on the worker
// threads.
std::vector<DeviceRunResult> runMultiDevice(const std::vector<std::string>& devices, const FirmwareData& firmware,
                                            bool redownload, const EngineFactory& makeEngine);
