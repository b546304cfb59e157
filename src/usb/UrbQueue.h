#pragma once
#include <functional>
#include <array>
#include <chrono>
#include <cstddef>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <vector>

namespace tavi {

class UsbSystem;

// Every URB a device has in the kernel. The kernel keeps a submitted URB,
// and charges it to the host's usbfs memory, until it is reaped, and writes
// the URB's status back into our structure when it is: so each URB lives
// here, in slots owned by the device object, until the kernel hands it back.
//
// Two kinds go out on the bulk OUT endpoint:
//   - request packets, queued with a copy of their bytes and never waited
//     for (submit);
//   - long writes, cut into transfers of one size, several kept in flight
//     and every one waited for before the write returns (send); the size
//     comes down where the kernel refuses transfers that large.
// Reaping hands back either kind; each goes back to its own slot.
class UrbQueue {
public:
    // More request packets in flight than this makes a submission wait.
    static constexpr size_t MAX_IN_FLIGHT = 16;
    // How long a submission waits for a free slot.
    static constexpr int SLOT_WAIT_MS = 60000;
    // Bytes of one write the kernel holds at once at most (but always one
    // whole transfer): three 256 KiB transfers, so that two wait behind the
    // one on the bus while the host wakes to queue the next. A bench of 16
    // devices shares the kernel's usbfs memory (16 MiB by default) and
    // holds 12 MiB of it at most; with a whole 1 MiB packet each, 16
    // devices ran into the budget and went slower.
    static constexpr size_t SEND_BYTES_IN_FLIGHT = 786432;
    // Transfers of a write in flight at once at most.
    static constexpr size_t SEND_SLOTS = 64;
    // The transfer size a send comes down to at most: every usbfs takes
    // bulk transfers of 16 KiB.
    static constexpr unsigned int SMALLEST_CHUNK = 16384;
    // A refused transfer size is divided by this before the next try.
    static constexpr unsigned int CHUNK_STEP = 4;

    explicit UrbQueue(UsbSystem& system);
    UrbQueue(const UrbQueue&) = delete;
    UrbQueue& operator=(const UrbQueue&) = delete;

    // Reaps what has completed, then queues a copy of the bytes on endpoint
    // with the zero-packet flag, retrying on EINTR. Returns 0 once queued,
    // otherwise the failing call's result with errno set (ETIMEDOUT when no
    // slot became free in time).
    int submit(int fd, unsigned char endpoint, const char* data, unsigned int length);

    // The transfer that failed a send: what the synchronous call would have
    // returned for it, its length and the error number (0 for a short one).
    struct Failure {
        int result = 0;
        unsigned int length = 0;
        int error = 0;
    };

    // Writes length bytes from data to endpoint as bulk transfers of chunk
    // bytes (the last one shorter), without zero-length packets, keeping as
    // many in flight as SEND_BYTES_IN_FLIGHT allows; when the kernel runs out
    // of memory for one more, goes on with fewer, down to one at a time.
    // When the kernel refuses a transfer of chunk bytes outright (EINVAL:
    // larger than its usbfs takes; ENOMEM with nothing of the write in
    // flight), chunk is divided by CHUNK_STEP, not below SMALLEST_CHUNK,
    // and the write goes on with the smaller transfers; chunk keeps the
    // lowered size for the caller's next write. A chunk that divides the
    // ones before it puts the same bytes on the bus in the same packets.
    // Each transfer may take timeoutMs from the moment the one before it
    // completed. Returns true when every byte went out; otherwise fills
    // failure for the first transfer that failed, did not complete in time
    // or could not be submitted. Either way nothing of the write is left in
    // the kernel when it returns. onWire, when given, is called once, as
    // soon as the first transfers are submitted and before any is awaited
    // (on a failure before that, not at all).
    bool send(int fd, unsigned char endpoint, const char* data, unsigned int length, unsigned int& chunk,
              unsigned int timeoutMs, Failure& failure, const std::function<void()>* onWire = nullptr);

    // Cancels what is still in flight and reaps everything, so that nothing
    // of ours is left in the kernel. Call before releasing the interface.
    void drain(int fd);

    // Request packets in flight.
    size_t inFlight() const;

private:
    struct Slot {
        std::vector<char> bytes;
        bool busy = false;
        usbdevfs_urb urb{}; // last: the kernel header ends in a flexible array
    };
    struct SendSlot {
        bool busy = false;
        bool done = false;
        usbdevfs_urb urb{};
    };
    using Clock = std::chrono::steady_clock;

    // Reaps completed URBs without blocking; true if at least one was reaped.
    bool reapCompleted(int fd);
    // Hands a reaped URB back to its slot.
    void release(void* urb);
    Slot* freeSlot(int fd);

    // One step of a send: waits until at least one URB completes or the
    // deadline passes; false with errno set when none did.
    bool awaitCompletion(int fd, Clock::time_point deadline);
    // Discards every URB of the send still in flight and reaps them all.
    void cancelSend(int fd);
    // Checks the oldest transfers of the send that have completed, in the
    // order they were submitted; false (failure filled) at the first bad one.
    bool retireCompleted(Failure& failure);

    UsbSystem& mSystem;
    std::array<Slot, MAX_IN_FLIGHT> mSlots;
    size_t mInFlight = 0;

    // The send in progress: its slots in submission order, as a ring.
    std::array<SendSlot, SEND_SLOTS> mSend;
    size_t mSendOldest = 0;
    size_t mSendCount = 0;
    size_t mSendDone = 0; // of mSendCount, completed but not yet retired
};

} // namespace tavi
