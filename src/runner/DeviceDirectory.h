#pragma once
#include <string>
#include <vector>

namespace tavi {

class UsbSystem;

// The attached devices in download mode, each with what it says about
// itself: its node path, whether this user may open it, and its model and
// serial number from the device-information query ("DVIF", as "-i" asks).
//
// Prints nothing: whatever the query reports goes into the entry. Keeps
// no state between calls, so any thread may use it, several at once. Asking claims the device's interface for a moment: a device that
// is being flashed (by this process or another) is busy and is listed as
// not answered, undisturbed.
class DeviceDirectory {
public:
    struct Entry {
        std::string path;
        // errno of opening the node read-write: 0 when it opened, EACCES
        // (or EPERM) when the device is there but this user may not open
        // it: the udev rule is missing.
        int openError = 0;
        // The device took the question and answered (model and serial may
        // still be empty when its answer lacked them).
        bool answered = false;
        std::string model;
        std::string serial;
        // What the query reported while asking, as JSON records of type
        // "message" (for example the reason an open or a transfer failed);
        // empty when all went well.
        std::vector<std::string> reports;

        bool accessible() const { return openError == 0; }
    };

    // On the real kernel.
    DeviceDirectory();
    // On the given system calls (tests script them).
    explicit DeviceDirectory(UsbSystem& system);

    // Every attached device in download mode, in scan order; the devices
    // that can be opened are asked for their model and serial number.
    std::vector<Entry> list() const;
    // The same without asking: paths and access only.
    std::vector<Entry> listPaths() const;
    // Asks the device at path (any path: one named by the user too).
    Entry describe(const std::string& path) const;

private:
    UsbSystem& mSystem;
};

} // namespace tavi
