#pragma once
#include <string>
#include <vector>

// Finds the attached devices in download mode under /dev/bus/usb and prints
// the path of each one it accepts.
std::vector<std::string> scanDevices();
