#pragma once
#include <string>

class UsbSystem;

// Asks the device at path for its model and serial number ("-i"); always
// returns one JSON line.
std::string queryDeviceInfo(const std::string& path);
// The same on the given system calls.
std::string queryDeviceInfo(const std::string& path, UsbSystem& system);
