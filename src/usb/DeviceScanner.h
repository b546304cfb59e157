#pragma once
#include <string>
#include <vector>

class UsbSystem;

// Finds the attached devices in download mode under /dev/bus/usb and prints
// the path of each one it accepts.
std::vector<std::string> scanDevices();
// The same on the given system calls.
std::vector<std::string> scanDevices(UsbSystem& system);
