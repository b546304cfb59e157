#pragma once
#include <string>
#include <vector>

class FirmwareData;

// Serves several devices at once, one thread per device, each with its own
// copy of the firmware set, then prints the summary line. Returns the exit
// status: 0 when every device succeeded.
int runMultiDevice(const std::vector<std::string>& devices, const FirmwareData& firmware, bool redownload);
