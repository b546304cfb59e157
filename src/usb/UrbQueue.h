#pragma once
#include <array>
#include <cstddef>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <vector>

class UsbSystem;

// The bulk OUT transfers a device has queued without waiting for them.
// The kernel keeps every submitted URB, and charges it to the host's usbfs
// memory, until it is reaped, and writes the URB's status back into our
// structure when it is: so each in-flight URB and its bytes live here, in
// slots owned by the device object, until the kernel hands them back.
class UrbQueue {
public:
    // More in flight than this makes a submission wait for a completion.
    static constexpr size_t kMaxInFlight = 16;
    // How long a submission waits for a free slot.
    static constexpr int kSlotWaitMs = 60000;

    explicit UrbQueue(UsbSystem& system);
    UrbQueue(const UrbQueue&) = delete;
    UrbQueue& operator=(const UrbQueue&) = delete;

    // Reaps what has completed, then queues a copy of the bytes on endpoint
    // with the zero-packet flag, retrying on EINTR. Returns 0 once queued,
    // otherwise the failing call's result with errno set (ETIMEDOUT when no
    // slot became free in time).
    int submit(int fd, unsigned char endpoint, const char* data, unsigned int length);

    // Cancels what is still in flight and reaps everything, so that nothing
    // of ours is left in the kernel. Call before releasing the interface.
    void drain(int fd);

    size_t inFlight() const;

private:
    struct Slot {
        std::vector<char> bytes;
        bool busy = false;
        usbdevfs_urb urb{}; // last: the kernel header ends in a flexible array
    };

    // Reaps completed URBs without blocking; true if at least one was reaped.
    bool reapCompleted(int fd);
    void release(void* urb);
    Slot* freeSlot(int fd);

    UsbSystem& mSystem;
    std::array<Slot, kMaxInFlight> mSlots;
    size_t mInFlight = 0;
};
