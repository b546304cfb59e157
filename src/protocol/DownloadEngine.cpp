/*
 * Sets up the engine that drives one device in download mode and holds its shared state: the
 * device, reporter, options, first error and lazily made run. The path constructor passes
 * openDevice's result to the Expected overload, and the short overloads add default Options; both
 * full constructors then hand the device the reporter and call reportIfUnusable. Every step's
 * failure goes through fail, which keeps only the first one.
 */
#include "protocol/DownloadEngine.h"

#include "log/Reporter.h"
#include "log/RunTimeline.h"
#include "package/FirmwareRun.h"
#include "protocol/ReadAhead.h"
#include "usb/UsbDevice.h"

namespace tavi {

const std::string DownloadEngine::TAG = "DownloadEngine";

// openDevice gives an Expected, so this ends in the Expected constructor with default Options.
DownloadEngine::DownloadEngine(const std::string& path, const FirmwareData& firmware, Reporter& reporter)
    : DownloadEngine(openDevice(path, reporter), path, firmware, reporter)
{
}

DownloadEngine::DownloadEngine(std::unique_ptr<UsbDevice> device, const std::string& path, const FirmwareData& firmware,
                               Reporter& reporter)
    : DownloadEngine(std::move(device), path, firmware, reporter, Options())
{
}

DownloadEngine::DownloadEngine(std::unique_ptr<UsbDevice> device, const std::string& path, const FirmwareData& firmware,
                               Reporter& reporter, const Options& options)
    : mDevice(std::move(device)),
      mDevicePath(path),
      mFirmware(firmware),
      mReporter(&reporter),
      mPacketSize(options.packetSize),
      mImagePause(options.imagePause),
      mTimeline(options.timeline)
{
    if (mDevice) mDevice->reportTo(reporter);
    reportIfUnusable();
}

DownloadEngine::DownloadEngine(tavi::Expected<std::unique_ptr<UsbDevice>> device, const std::string& path,
                               const FirmwareData& firmware, Reporter& reporter)
    : DownloadEngine(std::move(device), path, firmware, reporter, Options())
{
}

DownloadEngine::DownloadEngine(tavi::Expected<std::unique_ptr<UsbDevice>> device, const std::string& path,
                               const FirmwareData& firmware, Reporter& reporter, const Options& options)
    : mDevicePath(path),
      mFirmware(firmware),
      mReporter(&reporter),
      mPacketSize(options.packetSize),
      mImagePause(options.imagePause),
      mTimeline(options.timeline)
{
    if (device.ok()) {
        mDevice = std::move(device.value());
        if (mDevice) mDevice->reportTo(reporter);
    } else {
        // mDevice stays null here, so reportIfUnusable still reports, but fail keeps this open
        // error because it came first.
        mError = device.error();
    }
    reportIfUnusable();
}

void DownloadEngine::reportTo(Reporter& reporter)
{
    mReporter = &reporter;
    if (mDevice) mDevice->reportTo(reporter);
}

bool DownloadEngine::fail(tavi::Error error)
{
    // The first failure wins: after a refused request, a later NoDevice is dropped. An Ok error
    // never replaces anything.
    if (mError.ok() && !error.ok()) mError = std::move(error);
    return false;
}

bool DownloadEngine::transferFailed(const std::string& context)
{
    // Without a device there is no transferError to ask, so this gives a NoDevice error named
    // after context.
    if (mDevice == nullptr) return fail(tavi::Error(tavi::Cause::NoDevice, context + ": no device"));
    return fail(mDevice->transferError().within(context));
}

void DownloadEngine::mark(const std::string& step, std::chrono::steady_clock::time_point start, const std::string& image)
{
    // The span ends now, so calling this right after a step times that step.
    if (mTimeline != nullptr) mTimeline->span(mDevicePath, step, start, std::chrono::steady_clock::now(), image);
}

FirmwareRun& DownloadEngine::run()
{
    // Made on first call; every later call returns the same run, so the sent bytes add up across
    // steps.
    if (!mRun) mRun = std::make_unique<FirmwareRun>(mFirmware);
    return *mRun;
}

// Destroying the device releases its interface and closes it.
DownloadEngine::~DownloadEngine() = default;

void DownloadEngine::reportIfUnusable()
{
    // A device that is null and one that opened but is not valid both count as unusable.
    if (mDevice == nullptr || !mDevice->isValid()) {
        reporter().infoFailure(mDevicePath, "usb device Fail");
        fail(tavi::Error(tavi::Cause::NoDevice, mDevicePath + ": no usable device in download mode"));
    }
}

} // namespace tavi
