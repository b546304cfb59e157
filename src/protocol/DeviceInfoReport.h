#pragma once
#include <string>

namespace tavi {

class Reporter;
class UsbSystem;

// What a device told about itself when asked with "DVIF".
struct DeviceInfo {
    // The device was opened, took the question and sent an answer (which
    // may still lack a model or a serial number).
    bool answered = false;
    std::string model;
    std::string serial;
};

// Asks the device at path for its model and serial number. Reasons for a
// failure go to reporter where they happen; never throws for a
// device failure. openError, when given, receives why the node could not
// be opened (see openUsbDevice), 0 when it was.
DeviceInfo askDeviceInfo(const std::string& path, UsbSystem& system, Reporter& reporter, int* openError = nullptr);

// The "-i" line: {"modelName":"...","serialNumber":"..."}, the values
// JSON-escaped.
std::string deviceInfoJson(const DeviceInfo& info);

// Asks the device at path for its model and serial number ("-i"); always
// returns one JSON line.
std::string queryDeviceInfo(const std::string& path, Reporter& reporter);
// The same on the given system calls.
std::string queryDeviceInfo(const std::string& path, UsbSystem& system, Reporter& reporter);

} // namespace tavi
