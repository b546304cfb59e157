/*
 * Emulates the Linux usbfs ioctl interface over DownloadModeDevice models, one Node per device
 * path. open maps a path to its Node and hands out fd numbers counting up from 100. Each ioctl
 * first calls advance, which moves due URBs from pending to completed and feeds their bytes to the
 * model, so anything submitted earlier reaches the model before the current call acts. Synchronous
 * bulk calls sleep until schedule says the node's bus is free. URBs carry a completion time from
 * schedule and are charged to the shared atomic mInFlight until reap or forget releases them.
 * mMutex guards only the path and fd maps; node state is touched without it.
 */
#include "emulator/EmulatedUsbfs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <thread>

#include "TaviConfig.h"

namespace tavi {

namespace {

// Mimics a failing system call: sets errno and returns -1.
int fail(int error)
{
    errno = error;
    return -1;
}

// A device with one vendor-class interface: bulk OUT 0x01, bulk IN 0x82.
std::vector<uint8_t> descriptors()
{
    // read copies at most the caller's length of these bytes; the vendor and product IDs are
    // stored low byte first.
    return {18, 1, 0x00, 0x02, 0, 0, 0, 64, uint8_t(VENDOR_ID & 0xff), uint8_t(VENDOR_ID >> 8),
            uint8_t(DOWNLOAD_PRODUCT_ID & 0xff), uint8_t(DOWNLOAD_PRODUCT_ID >> 8), 0x00, 0x04, 1, 2, 3, 1,
            9, 2, 32, 0, 1, 1, 0, 0x80, 250,
            9, 4, 0, 0, 2, 0xff, 0, 0, 0,
            7, 5, 0x01, 2, 0x00, 0x02, 0,
            7, 5, 0x82, 2, 0x00, 0x02, 0};
}

} // namespace

EmulatedUsbfs::EmulatedUsbfs(size_t memoryBudget) : mMemoryBudget(memoryBudget) {}

EmulatedUsbfs::~EmulatedUsbfs() = default;

void EmulatedUsbfs::addDevice(const std::string& path, DownloadModeDevice& model)
{
    // A default Pace has zero durations, so transfers complete as soon as they are scheduled.
    addDevice(path, model, Pace{});
}

void EmulatedUsbfs::addDevice(const std::string& path, DownloadModeDevice& model, Pace pace)
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto n = std::make_unique<Node>();
    n->model = &model;
    n->pace = pace;
    mNodes[path] = std::move(n);
}

std::vector<unsigned int> EmulatedUsbfs::outTransfers(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Returns a copy taken under the lock; at throws std::out_of_range for a path never added.
    return mNodes.at(path)->outTransfers;
}

size_t EmulatedUsbfs::urbsHeld() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    size_t held = 0;
    // Pending and completed are both counted, since both hold URBs that are not yet reaped.
    for (const auto& [path, n] : mNodes) held += n->pending.size() + n->completed.size();
    return held;
}

// The lock covers only the lookup; the returned Node is then used unlocked, which relies on each
// node being driven from one thread at a time.
EmulatedUsbfs::Node* EmulatedUsbfs::node(int fd)
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mFds.find(fd);
    return it == mFds.end() ? nullptr : it->second;
}

int EmulatedUsbfs::open(const std::string& path, int)
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mNodes.find(path);
    if (it == mNodes.end()) return fail(ENOENT);
    it->second->open = true;
    // Opening the same path again yields a second fd to the same Node; fd numbers are never
    // reused.
    mFds[mNextFd] = it->second.get();
    return mNextFd++;
}

ssize_t EmulatedUsbfs::read(int fd, void* buffer, size_t length)
{
    // Any open fd reads the same descriptor bytes from the start on every call.
    if (node(fd) == nullptr) return fail(EBADF);
    const std::vector<uint8_t> bytes = descriptors();
    const size_t n = std::min(length, bytes.size());
    std::memcpy(buffer, bytes.data(), n);
    return static_cast<ssize_t>(n);
}

int EmulatedUsbfs::close(int fd)
{
    Node* n = node(fd);
    if (n == nullptr) return fail(EBADF);
    // Held URBs are dropped and uncharged before the fd is removed.
    forget(*n);
    std::lock_guard<std::mutex> lock(mMutex);
    n->open = false;
    mFds.erase(fd);
    return 0;
}

bool EmulatedUsbfs::listDirectory(const std::string&, std::vector<std::string>&)
{
    return false;
}

void EmulatedUsbfs::charge(size_t bytes)
{
    // The += returns the new total atomically. The loop raises the peak to it unless another
    // thread has already recorded a higher one; a failed compare_exchange_weak reloads most, so
    // the loop ends once most is at least now.
    const size_t now = mInFlight += bytes;
    size_t most = mMostInFlight.load();
    while (now > most && !mMostInFlight.compare_exchange_weak(most, now)) {
    }
}

void EmulatedUsbfs::uncharge(size_t bytes)
{
    mInFlight -= bytes;
}

void EmulatedUsbfs::forget(Node& n)
{
    // Only the budget is released; the headers of the dropped URBs are never handed back through
    // reap.
    for (const Urb& u : n.pending) uncharge(u.bytes.size());
    for (const Urb& u : n.completed) uncharge(u.bytes.size());
    n.pending.clear();
    n.completed.clear();
}

EmulatedUsbfs::Clock::time_point EmulatedUsbfs::schedule(Node& n, size_t bytes)
{
    const Clock::time_point now = Clock::now();
    // An idle bus costs one turnaround before the transfer starts; a busy one makes it start right
    // when the bus frees. Example: with perTransfer 100 us and perMiB 10000 us, 512 KiB on an idle
    // bus starts at now+100 us and frees the bus 5000 us later.
    const Clock::time_point start = n.busFree <= now ? now + n.pace.perTransfer : n.busFree;
    // Integer microsecond arithmetic truncates; zero bytes add no time, so schedule(n, 0) yields
    // just the turnaround or the end of the queue.
    n.busFree = start + std::chrono::duration_cast<Clock::duration>(n.pace.perMiB * static_cast<int64_t>(bytes) / 1048576);
    return n.busFree;
}

void EmulatedUsbfs::advance(Node& n)
{
    const Clock::time_point now = Clock::now();
    // URBs complete strictly in submission order. A disconnect completes every remaining one at
    // once, whatever its time.
    while (!n.pending.empty() && (n.pending.front().done <= now || n.model->disconnected())) {
        Urb u = std::move(n.pending.front());
        n.pending.pop_front();
        if (n.model->disconnected()) {
            // URBs completed after a disconnect never reach the model and are not recorded in
            // outTransfers.
            u.status = -ESHUTDOWN;
        } else {
            const size_t taken = n.model->receive(u.bytes.data(), u.bytes.size());
            n.outTransfers.push_back(static_cast<unsigned int>(u.bytes.size()));
            // A partial take marks the URB -EPROTO; reap then reports its actual_length as 0.
            u.status = taken == u.bytes.size() ? 0 : -EPROTO;
        }
        n.completed.push_back(std::move(u));
    }
}

void EmulatedUsbfs::waitForFirst(Node& n, Clock::time_point limit)
{
    // With nothing pending there is nothing to wait for, so the call returns at once whatever the
    // limit.
    if (n.pending.empty()) return;
    // Waits for the first pending URB only. If the limit comes first, that URB may still be
    // pending afterwards.
    std::this_thread::sleep_until(std::min(n.pending.front().done, limit));
    advance(n);
}

int EmulatedUsbfs::poll(int fd, short, int timeoutMs)
{
    Node* n = node(fd);
    if (n == nullptr) return fail(EBADF);
    advance(*n);
    if (n->completed.empty()) waitForFirst(*n, Clock::now() + std::chrono::milliseconds(timeoutMs));
    // Nothing on the bus never completes: the wait is over at once.
    return !n->completed.empty() || n->model->disconnected() ? 1 : 0;
}

int EmulatedUsbfs::ioctl(int fd, unsigned long request, void* argument)
{
    Node* n = node(fd);
    if (n == nullptr) return fail(EBADF);
    advance(*n);
    switch (request) {
    case USBDEVFS_CONTROL: return control(*n, argument);
    // Claiming always succeeds; releasing drops every held URB with its charge.
    case USBDEVFS_CLAIMINTERFACE: return 0;
    case USBDEVFS_RELEASEINTERFACE: forget(*n); return 0;
    case USBDEVFS_BULK: return bulk(*n, argument);
    case USBDEVFS_SUBMITURB: return submit(*n, static_cast<usbdevfs_urb*>(argument));
    case USBDEVFS_REAPURB: return reap(*n, static_cast<void**>(argument), true);
    case USBDEVFS_REAPURBNDELAY: return reap(*n, static_cast<void**>(argument), false);
    case USBDEVFS_DISCARDURB: return discard(*n, static_cast<usbdevfs_urb*>(argument));
    // Unknown requests fail with ENOTTY, as the ioctl call does for requests a driver does not
    // handle.
    default: return fail(ENOTTY);
    }
}

int EmulatedUsbfs::control(Node& n, void* argument)
{
    auto& c = *static_cast<usbdevfs_ctrltransfer*>(argument);
    std::vector<uint8_t> answer;
    // Index 0 gets a fixed four-byte answer; every other index gets the product string.
    if ((c.wValue & 0xff) == 0) {
        answer = {4, 3, 0x09, 0x04};
    } else {
        const std::string text = n.model->config().brisel ? "Gadget Serial" : "Emulated download mode";
        // The length byte is 2 plus 2 per character, with each character followed by a zero high
        // byte. For example, "Gadget Serial" has 13 characters, giving 28.
        answer = {uint8_t(2 + 2 * text.size()), 3};
        for (char ch : text) {
            answer.push_back(uint8_t(ch));
            answer.push_back(0);
        }
    }
    // Truncated to wLength, as a control read that asks for less gets a cut answer.
    const size_t count = std::min<size_t>(answer.size(), c.wLength);
    std::memcpy(c.data, answer.data(), count);
    return static_cast<int>(count);
}

int EmulatedUsbfs::bulk(Node& n, void* argument)
{
    auto& b = *static_cast<usbdevfs_bulktransfer*>(argument);
    if (n.model->disconnected()) return fail(ENODEV);
    // Applies to both directions; each refusal increments the counter.
    if (b.len > mLargestTransfer) {
        ++mRefused;
        return fail(EINVAL);
    }
    if ((b.ep & 0x80) == 0) {
        std::this_thread::sleep_until(schedule(n, b.len));
        advance(n); // URBs queued before it reach the device first
        const size_t taken = n.model->receive(b.data, b.len);
        n.outTransfers.push_back(b.len);
        // The length is recorded even when the model took fewer bytes.
        return taken == b.len ? static_cast<int>(b.len) : fail(EPROTO);
    }
    // The answer comes after everything the host sent before asking.
    std::this_thread::sleep_until(schedule(n, 0));
    advance(n);
    // A disconnect found only after advance fails the read with EPROTO, unlike the ENODEV returned
    // when the call begins.
    if (n.model->disconnected()) return fail(EPROTO);
    // An empty IN queue fails at once with ETIMEDOUT; the caller's timeout is not waited out.
    if (!n.model->hasPendingIn()) return fail(ETIMEDOUT);
    const std::vector<uint8_t> transfer = n.model->takeIn();
    if (transfer.size() > b.len) return fail(EOVERFLOW);
    if (!transfer.empty()) std::memcpy(b.data, transfer.data(), transfer.size());
    return static_cast<int>(transfer.size());
}

int EmulatedUsbfs::submit(Node& n, usbdevfs_urb* urb)
{
    if (n.model->disconnected()) return fail(ENODEV);
    // Only bulk OUT URBs are accepted; IN URBs and every other type fail with EINVAL.
    if (urb->type != USBDEVFS_URB_TYPE_BULK || (urb->endpoint & 0x80) || urb->buffer_length < 0) return fail(EINVAL);
    const size_t length = static_cast<size_t>(urb->buffer_length);
    if (length > mLargestTransfer) {
        ++mRefused;
        return fail(EINVAL);
    }
    // Example: with a 16 MiB budget and 15 MiB in flight, a 2 MiB URB fails with ENOMEM and
    // nothing is charged.
    if (mInFlight.load() + length > mMemoryBudget) return fail(ENOMEM);
    charge(length);
    // The bytes are copied now, so the model later receives what the buffer held at submission.
    Urb u{urb, std::vector<char>(static_cast<const char*>(urb->buffer), static_cast<const char*>(urb->buffer) + length),
          schedule(n, length)};
    n.pending.push_back(std::move(u));
    return 0;
}

int EmulatedUsbfs::reap(Node& n, void** out, bool wait)
{
    // A blocking reap waits for the first pending URB. With nothing pending at all it fails with
    // ENODEV rather than sleeping forever.
    if (n.completed.empty() && wait) waitForFirst(n, Clock::time_point::max());
    // A non-blocking reap with nothing ready fails with EAGAIN, or with ENODEV once the model has
    // disconnected.
    if (n.completed.empty()) return fail(wait || n.model->disconnected() ? ENODEV : EAGAIN);
    Urb u = std::move(n.completed.front());
    n.completed.pop_front();
    u.header->status = u.status;
    u.header->actual_length = u.status == 0 ? static_cast<int>(u.bytes.size()) : 0;
    *out = u.header;
    // The budget is released only here or in forget, not when a URB completes.
    uncharge(u.bytes.size());
    return 0;
}

int EmulatedUsbfs::discard(Node& n, usbdevfs_urb* urb)
{
    auto it = std::find_if(n.pending.begin(), n.pending.end(), [&](const Urb& u) { return u.header == urb; });
    // Only pending URBs can be discarded; a URB that is already completed, or unknown, fails with
    // EINVAL.
    if (it == n.pending.end()) return fail(EINVAL);
    it->status = -ECONNRESET;
    // The discarded URB never reaches the model, still has to be reaped (with status -ECONNRESET),
    // and stays charged until then.
    n.completed.push_back(std::move(*it));
    n.pending.erase(it);
    return 0;
}

} // namespace tavi
