#pragma once
#include <string>
#include <vector>

namespace tavi {

class Reporter;
class UsbSystem;

// A device in download mode found under /dev/bus/usb.
struct FoundDevice {
    std::string path;
    // errno of the read-write open of its node: 0 when it opened; EACCES
    // or EPERM when the node is there but this user may not open it (its
    // descriptors were then read from sysfs).
    int openError = 0;
};

// Finds the attached devices in download mode under /dev/bus/usb, in
// directory order, including those this user may not open. Prints nothing
// and keeps no state: callable from any thread.
std::vector<FoundDevice> findDownloadDevices(UsbSystem& system);

// Finds the attached devices in download mode that can be opened and
// reports each one it accepts (Reporter::deviceFound).
std::vector<std::string> scanDevices(Reporter& reporter);
// The same on the given system calls.
std::vector<std::string> scanDevices(UsbSystem& system, Reporter& reporter);

// The sysfs folder of the usbfs node at path (/dev/bus/usb/BBB/DDD), or ""
// when the path does not have that form.
std::string sysfsFolderOf(const std::string& path);

} // namespace tavi
