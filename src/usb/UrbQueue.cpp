#include "usb/UrbQueue.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <utility>

#include "usb/UsbSystem.h"

namespace tavi {

UrbQueue::UrbQueue(UsbSystem& system) : mSystem(system) {}

size_t UrbQueue::inFlight() const
{
    return mInFlight;
}

void UrbQueue::release(void* urb)
{
    for (SendSlot& slot : mSend) {
        if (slot.busy && !slot.done && &slot.urb == urb) {
            slot.done = true;
            ++mSendDone;
            return;
        }
    }
    for (Slot& slot : mSlots) {
        if (slot.busy && &slot.urb == urb) {
            slot.busy = false;
            --mInFlight;
            return;
        }
    }
}

bool UrbQueue::reapCompleted(int fd)
{
    bool reaped = false;
    while (mInFlight + (mSendCount - mSendDone) > 0) {
        void* done = nullptr;
        errno = 0;
        if (mSystem.ioctl(fd, USBDEVFS_REAPURBNDELAY, &done) != 0) break; // EAGAIN: none completed
        release(done);
        reaped = true;
    }
    return reaped;
}

UrbQueue::Slot* UrbQueue::freeSlot(int fd)
{
    reapCompleted(fd);
    while (mInFlight == MAX_IN_FLIGHT) {
        // The device has not taken our earlier transfers yet: wait until one
        // completes (usbfs reports that as writable), but not for ever.
        errno = 0;
        int ready = mSystem.poll(fd, POLLOUT, SLOT_WAIT_MS);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) errno = ETIMEDOUT;
        if (ready <= 0) return nullptr;
        errno = 0;
        if (!reapCompleted(fd)) {
            if (errno == 0 || errno == EAGAIN) errno = ENODEV; // woken by a hang-up
            return nullptr;
        }
    }
    for (Slot& slot : mSlots) {
        if (!slot.busy) return &slot;
    }
    return nullptr; // not reached: fewer than MAX_IN_FLIGHT slots are busy
}

int UrbQueue::submit(int fd, unsigned char endpoint, const char* data, unsigned int length)
{
    Slot* slot = freeSlot(fd);
    if (slot == nullptr) return -1;

    // The caller's buffer may be gone before the transfer completes.
    slot->bytes.assign(data, data + length);
    std::memset(&slot->urb, 0, sizeof slot->urb);
    slot->urb.type = USBDEVFS_URB_TYPE_BULK;
    slot->urb.endpoint = endpoint;
    slot->urb.status = -1;
    slot->urb.flags = USBDEVFS_URB_ZERO_PACKET;
    slot->urb.buffer = slot->bytes.data();
    slot->urb.buffer_length = static_cast<int>(length);

    int result;
    do {
        errno = 0;
        result = mSystem.ioctl(fd, USBDEVFS_SUBMITURB, &slot->urb);
    } while (result < 0 && errno == EINTR);
    if (result == 0) {
        slot->busy = true;
        ++mInFlight;
    }
    return result;
}

bool UrbQueue::send(int fd, unsigned char endpoint, const char* data, unsigned int length, unsigned int& chunk,
                    unsigned int timeoutMs, Failure& failure, const std::function<void()>* onWire)
{
    failure = {};
    if (length == 0 || chunk == 0) {
        if (onWire != nullptr) (*onWire)();
        return true;
    }
    const auto depthFor = [](unsigned int size) { return std::clamp<size_t>(SEND_BYTES_IN_FLIGHT / size, 1, SEND_SLOTS); };
    size_t depth = depthFor(chunk);
    unsigned int offset = 0;
    Clock::time_point progress = Clock::now();
    reapCompleted(fd); // request packets the device has taken

    while (offset < length || mSendCount > 0) {
        while (offset < length && mSendCount < depth) {
            const unsigned int size = std::min(chunk, length - offset);
            SendSlot& slot = mSend[(mSendOldest + mSendCount) % SEND_SLOTS];
            std::memset(&slot.urb, 0, sizeof slot.urb);
            slot.urb.type = USBDEVFS_URB_TYPE_BULK;
            slot.urb.endpoint = endpoint;
            slot.urb.status = -1;
            // The write returns only once the kernel has handed this URB
            // back, so it may point into the caller's bytes.
            slot.urb.buffer = const_cast<char*>(data + offset);
            slot.urb.buffer_length = static_cast<int>(size);

            int result;
            do {
                errno = 0;
                result = mSystem.ioctl(fd, USBDEVFS_SUBMITURB, &slot.urb);
            } while (result < 0 && errno == EINTR);
            if (result == 0) {
                slot.busy = true;
                slot.done = false;
                ++mSendCount;
                offset += size;
                continue;
            }
            if (errno == ENOMEM && mSendCount > 0) {
                // The kernel's usbfs memory is spent (other devices share
                // it): make do with what is in flight already.
                depth = mSendCount;
                break;
            }
            if ((errno == EINVAL || errno == ENOMEM) && chunk > SMALLEST_CHUNK) {
                // This kernel takes no transfer that large (an older usbfs
                // stops at 16 KiB), or has no memory left for one: the
                // same bytes go on in smaller transfers.
                chunk = std::max(chunk / CHUNK_STEP, SMALLEST_CHUNK);
                depth = std::max(depthFor(chunk), mSendCount);
                continue;
            }
            failure = {result, size, errno};
            cancelSend(fd);
            return false;
        }
        if (mSendCount == 0) break;
        if (onWire != nullptr) {
            // The bus has work: the caller's turn, once.
            std::exchange(onWire, nullptr)->operator()();
        }

        const auto deadline = progress + std::chrono::milliseconds(timeoutMs);
        if (!awaitCompletion(fd, deadline)) {
            const SendSlot& oldest = mSend[mSendOldest];
            failure = {-1, static_cast<unsigned int>(oldest.urb.buffer_length), errno};
            cancelSend(fd);
            return false;
        }
        progress = Clock::now();
        if (!retireCompleted(failure)) {
            cancelSend(fd);
            return false;
        }
    }
    if (onWire != nullptr) (*onWire)();
    return true;
}

bool UrbQueue::awaitCompletion(int fd, Clock::time_point deadline)
{
    for (;;) {
        const size_t done = mSendDone;
        if (reapCompleted(fd) && mSendDone > done) return true;
        if (errno != 0 && errno != EAGAIN && errno != EINTR) return false; // the device is gone

        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        errno = 0;
        const int ready = mSystem.poll(fd, POLLOUT, static_cast<int>(std::min<long long>(left, 0x7fffffff)));
        if (ready == 0) {
            errno = ETIMEDOUT; // the whole time passed without a completion
            return false;
        }
        if (ready < 0 && errno != EINTR) return false;
    }
}

bool UrbQueue::retireCompleted(Failure& failure)
{
    // The first transfer, in the order they went out, that failed or went
    // short fails the write, as it would have failed a synchronous one.
    for (size_t i = 0; i < mSendCount; ++i) {
        const SendSlot& slot = mSend[(mSendOldest + i) % SEND_SLOTS];
        if (!slot.done) continue;
        const usbdevfs_urb& urb = slot.urb;
        const unsigned int size = static_cast<unsigned int>(urb.buffer_length);
        if (urb.status < 0) {
            failure = {-1, size, -urb.status};
            return false;
        }
        if (urb.actual_length != urb.buffer_length) {
            failure = {urb.actual_length, size, 0};
            return false;
        }
    }
    while (mSendCount > 0 && mSend[mSendOldest].done) {
        mSend[mSendOldest].busy = false;
        mSend[mSendOldest].done = false;
        mSendOldest = (mSendOldest + 1) % SEND_SLOTS;
        --mSendCount;
        --mSendDone;
    }
    return true;
}

void UrbQueue::cancelSend(int fd)
{
    const int error = errno;
    for (size_t i = 0; i < mSendCount; ++i) {
        SendSlot& slot = mSend[(mSendOldest + i) % SEND_SLOTS];
        // EINVAL means it completed meanwhile; either way it is reaped below.
        if (!slot.done) mSystem.ioctl(fd, USBDEVFS_DISCARDURB, &slot.urb);
    }
    while (mSendCount > mSendDone) {
        void* done = nullptr;
        errno = 0;
        if (mSystem.ioctl(fd, USBDEVFS_REAPURB, &done) == 0) {
            release(done);
        } else if (errno != EINTR) {
            break; // device gone: the kernel has dropped the rest with it
        }
    }
    for (SendSlot& slot : mSend) slot = SendSlot{};
    mSendOldest = 0;
    mSendCount = 0;
    mSendDone = 0;
    errno = error;
}

void UrbQueue::drain(int fd)
{
    if (mInFlight == 0) return;
    reapCompleted(fd);
    for (Slot& slot : mSlots) {
        // EINVAL means it completed meanwhile; either way it is reaped below.
        if (slot.busy) mSystem.ioctl(fd, USBDEVFS_DISCARDURB, &slot.urb);
    }
    while (mInFlight > 0) {
        void* done = nullptr;
        errno = 0;
        if (mSystem.ioctl(fd, USBDEVFS_REAPURB, &done) == 0) {
            release(done);
        } else if (errno != EINTR) {
            break; // device gone: the kernel frees the rest with the interface
        }
    }
    for (Slot& slot : mSlots) slot.busy = false;
    mInFlight = 0;
}

} // namespace tavi
