#pragma once
#include <string>

// Asks the device at path for its model and serial number ("-i"); always
// returns one JSON line.
std::string queryDeviceInfo(const std::string& path);
