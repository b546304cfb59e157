#pragma once
// One FunctionFS function seen from the gadget side: the vendor interface
// with one bulk IN and one bulk OUT endpoint that the download-mode device
// presents, served through the files of a mounted functionfs instance.
#include <atomic>
#include <cstddef>
#include <string>
#include <sys/types.h>
#include <thread>

namespace tavi {

class FfsFunction {
public:
    // Opens ep0 of the functionfs mounted at mountDir and writes the
    // descriptors (full and high speed) and the interface string. The
    // endpoint files exist once this returns; the host sees the function
    // only after the gadget is bound to a UDC.
    explicit FfsFunction(const std::string& mountDir, const std::string& interfaceName = "download");
    ~FfsFunction();
    FfsFunction(const FfsFunction&) = delete;
    FfsFunction& operator=(const FfsFunction&) = delete;

    // One read on bulk OUT: returns when len bytes arrived or the host ended
    // its transfer with a short or zero-length packet. -1 on failure (errno).
    ssize_t readOut(void* data, size_t len);
    // Reads exactly len bytes, across as many transfers as it takes.
    bool readOutExactly(void* data, size_t len);
    // One write on bulk IN; a length of 0 sends a zero-length packet.
    bool writeIn(const void* data, size_t len);

    // Handles control-endpoint events on a thread of its own. onUnbind runs
    // there when the gadget is unbound from its UDC (the device "unplugged").
    void startEvents(void (*onUnbind)());
    bool enabled() const { return mEnabled.load(); }

private:
    void eventLoop();

    std::string mDir;
    int mEp0 = -1;
    int mEpIn = -1;
    int mEpOut = -1;
    std::thread mEvents;
    std::atomic<bool> mEnabled{false};
    void (*mOnUnbind)() = nullptr;
};

} // namespace tavi
