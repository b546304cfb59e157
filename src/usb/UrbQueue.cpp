#include "usb/UrbQueue.h"

#include <cerrno>
#include <cstring>
#include <poll.h>

#include "usb/UsbSystem.h"

UrbQueue::UrbQueue(UsbSystem& system) : mSystem(system) {}

size_t UrbQueue::inFlight() const
{
    return mInFlight;
}

void UrbQueue::release(void* urb)
{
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
    while (mInFlight > 0) {
        void* done = nullptr;
        if (mSystem.ioctl(fd, USBDEVFS_REAPURBNDELAY, &done) != 0) break; // EAGAIN: none completed
        release(done);
        reaped = true;
    }
    return reaped;
}

UrbQueue::Slot* UrbQueue::freeSlot(int fd)
{
    reapCompleted(fd);
    while (mInFlight == kMaxInFlight) {
        // The device has not taken our earlier transfers yet: wait until one
        // completes (usbfs reports that as writable), but not for ever.
        errno = 0;
        int ready = mSystem.poll(fd, POLLOUT, kSlotWaitMs);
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
    return nullptr; // not reached: fewer than kMaxInFlight slots are busy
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
