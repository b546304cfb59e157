#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tavi {

class DownloadEngine;
class FirmwareData;
class Reporter;
struct DeviceRunResult;

// Builds the engine for one device path on the firmware set every device
// shares; opening the device, and then the engine, report to reporter.
using EngineFactory = std::function<std::unique_ptr<DownloadEngine>(const std::string& path, const FirmwareData& firmware,
                                                                    Reporter& reporter)>;

// Serves several devices at once, one thread per device, all reading the
// one firmware set, then reports the summary line. Every device thread
// reports to reporter (told which device the thread serves). Returns each device's
// result, in the order of devices (exitStatus gives the exit status).
// makeEngine builds each device's engine and is called on the worker
// threads. serials: each device's serial number where it is known (by
// path; the results carry it).
std::vector<DeviceRunResult> runMultiDevice(const std::vector<std::string>& devices, const FirmwareData& firmware,
                                            bool redownload, const EngineFactory& makeEngine, Reporter& reporter,
                                            const std::map<std::string, std::string>& serials = {});

} // namespace tavi
