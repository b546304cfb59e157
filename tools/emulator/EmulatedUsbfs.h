#pragma once
#include <atomic>
#include <cstdint>
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "emulator/DownloadModeDevice.h"
#include "usb/UsbSystem.h"
struct usbdevfs_urb;

namespace tavi {

// Serves DownloadModeDevice models as usbfs device nodes behind the
// UsbSystem seam, so that UsbDeviceImpl drives them with the very calls it
// makes on a real device: synchronous bulk calls, URBs submitted, polled
// for, reaped and discarded.
//
// Each node has a bus of its own, paced like a USB link when a Pace is
// given: a transfer occupies the bus for its bytes' time, and a transfer
// that finds the bus idle (every synchronous call, the first URB of a
// burst) first waits one turnaround; URBs queued behind each other follow
// at once. An OUT URB's bytes are copied when it is submitted and charged,
// until it is reaped, to one usbfs memory budget shared by every node, as
// the kernel does (usbfs_memory_mb); a submission beyond the budget fails
// with ENOMEM. The most ever charged at once is kept.
//
// Nodes are used from any number of threads, each node from one at a time.
class EmulatedUsbfs : public UsbSystem {
public:
    struct Pace {
        std::chrono::microseconds perTransfer{0}; // turnaround of an idle bus
        std::chrono::microseconds perMiB{0};      // bus time of 1 MiB of data
    };

    static constexpr size_t DEFAULT_MEMORY = 16u << 20;

    explicit EmulatedUsbfs(size_t memoryBudget = DEFAULT_MEMORY);
    ~EmulatedUsbfs() override;

    // The model must outlive this object. Without a pace the bus takes no
    // time.
    void addDevice(const std::string& path, DownloadModeDevice& model);
    void addDevice(const std::string& path, DownloadModeDevice& model, Pace pace);

    // A kernel whose usbfs takes no bulk transfer longer than bytes (older
    // kernels stop at 16 KiB): longer ones, synchronous or URBs, fail with
    // EINVAL. The refusals are counted.
    void refuseTransfersOver(size_t bytes) { mLargestTransfer = bytes; }
    size_t refusedTransfers() const { return mRefused.load(); }

    // Lengths of the OUT transfers the device at path took, in order.
    std::vector<unsigned int> outTransfers(const std::string& path) const;
    // Bytes of URBs charged at most at once, over all nodes.
    size_t mostInFlight() const { return mMostInFlight.load(); }
    // URBs every node holds now (submitted, not yet reaped).
    size_t urbsHeld() const;

    int open(const std::string& path, int flags) override;
    ssize_t read(int fd, void* buffer, size_t length) override;
    int ioctl(int fd, unsigned long request, void* argument) override;
    int poll(int fd, short events, int timeoutMs) override;
    int close(int fd) override;
    bool listDirectory(const std::string& path, std::vector<std::string>& names) override;

private:
    using Clock = std::chrono::steady_clock;

    struct Urb {
        usbdevfs_urb* header;
        std::vector<char> bytes;
        Clock::time_point done;
        int status = 0;
    };

    struct Node {
        DownloadModeDevice* model;
        Pace pace;
        Clock::time_point busFree{};
        std::deque<Urb> pending;   // on the bus, in order
        std::deque<Urb> completed; // given back, not yet reaped
        std::vector<unsigned int> outTransfers;
        bool open = false;
    };

    Node* node(int fd);
    Clock::time_point schedule(Node& n, size_t bytes);
    // Completes the pending URBs whose time has come: the model takes them.
    void advance(Node& n);
    void waitForFirst(Node& n, Clock::time_point limit);
    void charge(size_t bytes);
    void uncharge(size_t bytes);
    void forget(Node& n);

    int bulk(Node& n, void* argument);
    int control(Node& n, void* argument);
    int submit(Node& n, usbdevfs_urb* urb);
    int reap(Node& n, void** out, bool wait);
    int discard(Node& n, usbdevfs_urb* urb);

    const size_t mMemoryBudget;
    mutable std::mutex mMutex; // guards the maps; a node is its thread's
    std::map<std::string, std::unique_ptr<Node>> mNodes;
    std::map<int, Node*> mFds;
    int mNextFd = 100;
    std::atomic<size_t> mInFlight{0};
    std::atomic<size_t> mMostInFlight{0};
    size_t mLargestTransfer = SIZE_MAX;
    std::atomic<size_t> mRefused{0};
};

} // namespace tavi
