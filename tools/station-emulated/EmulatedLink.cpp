/*
 * Presents one emulated download-mode device as a UsbDevice. Each transfer first sleeps for a time
 * scaled to its length. It then fails with ENODEV if the shared unplugged flag is set or the model
 * has disconnected; otherwise it goes to the EmulatedUsbDevice transport. Transport failures are
 * recorded through noteFailure with an errno.
 */
#include "EmulatedLink.h"

#include <cerrno>
#include <thread>

namespace tavi {

EmulatedLink::EmulatedLink(std::unique_ptr<DownloadModeDevice> model, std::shared_ptr<std::atomic<bool>> unplugged,
                           std::string path, std::chrono::microseconds perTransfer, std::chrono::microseconds perMiB)
    : mModel(std::move(model)), mTransport(*mModel), mUnplugged(std::move(unplugged)), mPath(std::move(path)),
      mPerTransfer(perTransfer), mPerMiB(perMiB)
{
}

bool EmulatedLink::pace(unsigned int length, const char* what)
{
    // The multiply comes before the integer divide: at 25000 µs per MiB a 16384-byte write adds
    // 25000 × 16384 / 1048576 = 390 µs, not 0.
    std::this_thread::sleep_for(mPerTransfer + mPerMiB * length / 1048576);
    if (!mUnplugged->load() && !mModel->disconnected()) return true;
    // The message is printed once per link, but every later transfer still records ENODEV.
    if (!mGoneReported) {
        reporter().print(mPath, std::string("emulated device: bulk ") + what + " failed: the device is gone");
        mGoneReported = true;
    }
    noteFailure(std::string("bulk ") + what, ENODEV);
    return false;
}

int EmulatedLink::passed(int result)
{
    if (result >= 0) return result;
    // The device's failure as this link's own, with the errno usbfs gives.
    const tavi::Error error = mTransport.transferError();
    const int number = error.cause() == tavi::Cause::DeviceTimeout     ? ETIMEDOUT
                       : error.cause() == tavi::Cause::DeviceUnplugged ? ENODEV
                                                                       : EIO;
    // Only the text before the first ':' is kept; a detail with no colon is kept whole.
    noteFailure(error.detail().substr(0, error.detail().find(':')), number);
    return result;
}

int EmulatedLink::request(char* data, unsigned int length)
{
    if (!pace(length, "write")) return -1;
    return passed(mTransport.request(data, length));
}

int EmulatedLink::write(char* data, unsigned int length, unsigned int timeout)
{
    if (!pace(length, "write")) return -1;
    return passed(mTransport.write(data, length, timeout));
}

int EmulatedLink::read(char* data, unsigned int length, unsigned int timeout, bool allowShort)
{
    // Reads are paced with length 0, so they take only the per-transfer time.
    if (!pace(0, "read")) return -1;
    return passed(mTransport.read(data, length, timeout, allowShort));
}

} // namespace tavi
