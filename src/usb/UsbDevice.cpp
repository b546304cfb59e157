/*
 * Turns the errno of the latest noted transfer failure into an error cause and message.
 */
#include "usb/UsbDevice.h"

#include <cerrno>
#include <cstring>

namespace tavi {

tavi::Cause transferCause(int error)
{
    switch (error) {
    case ETIMEDOUT: return tavi::Cause::DeviceTimeout;
    case ENODEV:
    case ESHUTDOWN: return tavi::Cause::DeviceUnplugged;
    default: return tavi::Cause::HostIoError;
    }
}

void UsbDevice::noteFailure(const std::string& what, int error)
{
    mFailureWhat = what;
    mFailureErrno = error;
}

tavi::Error UsbDevice::transferError() const
{
    // With no errno noted, the noted description stands alone, or a generic one if none was noted;
    // otherwise the errno's text is appended.
    if (mFailureErrno == 0) return tavi::Error(tavi::Cause::HostIoError, mFailureWhat.empty() ? "transfer failed" : mFailureWhat);
    return tavi::Error(transferCause(mFailureErrno), mFailureWhat + ": " + std::strerror(mFailureErrno));
}

} // namespace tavi
