#pragma once
#include <string>

#include "base/TaviException.h"

namespace tavi {

// A device node that could not be opened, with the errno that says why.
class UsbOpenError : public TaviException {
public:
    // The line that follows "Permission denied" for a device node: the
    // device is there, the user lacks access to it.
    static constexpr const char* ACCESS_HINT =
        "This user may not open the device: install the udev rule 51-tavi4.rules "
        "(see Troubleshooting in the README), then plug the device in again.";

    UsbOpenError(int error, const std::string& message) : TaviException(message), mError(error) {}
    int error() const { return mError; }

private:
    int mError;
};

} // namespace tavi
