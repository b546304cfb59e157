/*
 * Keeps a bench of emulated download-mode devices in a mutex-guarded map keyed by USB-style path,
 * with each serial's port remembered for good in a second map keyed by serial. plug, unplug, fail
 * and mend change the slots; openEngine copies one slot under the lock and then builds a fresh
 * device model for one flash. The model's partition table comes from the firmware set and its
 * config from the slot's fault, and it is wrapped in an EmulatedLink and a DownloadEngine. unplug
 * reaches links already open through the slot's shared unplugged flag.
 */
#include "EmulatedBench.h"

#include <cstdio>
#include <map>

#include "EmulatedLink.h"
#include "emulator/DownloadModeDevice.h"
#include "emulator/PitImage.h"
#include "log/Reporter.h"
#include "package/FirmwareData.h"
#include "protocol/DownloadEngine.h"

namespace tavi {

namespace {

// A failing device vanishes once it has taken this much.
constexpr uint64_t FAIL_AFTER_BYTES = 2 * 1048576 + 4096;
// The request that sends an image, and its steps a failing device takes
// amiss: the size of a part announced, and the end of a part.
constexpr int FILE_REQUEST = 102;
constexpr int FILE_PART_SIZE = 2;
constexpr int FILE_PART_END = 3;

// Keeps nothing of the images, so a bench of devices flashing large
// packages needs no memory for them.
class DiscardingStore : public PartitionStore {
public:
    void beginPart() override {}
    void writePart(const uint8_t*, size_t) override {}
    void commitPart(const PartitionTarget&, uint64_t, bool) override {}
    void discardPart() override {}
    void eraseAll() override {}
};

// A partition for every image of the set, named as the image.
std::vector<uint8_t> pitFor(const FirmwareData& firmware)
{
    std::vector<PitPartition> partitions;
    for (size_t i = 0; i < firmware.itemCount(); ++i) {
        std::string name = firmware.itemAt(i).name;
        // A compressed image loses the text after its last dot, so an item "boot.img.lz4" gets the
        // partition "boot.img".
        if (firmware.itemAt(i).lz4.compressed) name.erase(name.rfind('.'));
        // Partition ids start at 1: item 0 gets id 1, item 1 gets id 2.
        partitions.push_back(pitPartition(static_cast<int32_t>(i + 1), name));
    }
    return makePit(partitions);
}

} // namespace

EmulatedBench::EmulatedBench(std::chrono::microseconds perTransfer, std::chrono::microseconds perMiB)
    : mPerTransfer(perTransfer), mPerMiB(perMiB)
{
}

std::string EmulatedBench::plug(const std::string& serial, const std::string& model)
{
    std::lock_guard<std::mutex> lock(mMutex);
    char path[64];
    // The counter starts at 2 and never goes back, so the first plug gets "/dev/bus/usb/001/002"
    // and a replugged serial gets a new path.
    std::snprintf(path, sizeof path, "/dev/bus/usb/001/%03d", mNextAddress++);
    // A serial goes back into the port it had before.
    auto port = mPorts.find(serial);
    // mPorts never shrinks, so a new serial gets "1-1.N" with N one more than the serials seen so
    // far: the third new serial gets "1-1.3".
    if (port == mPorts.end()) port = mPorts.emplace(serial, "1-1." + std::to_string(mPorts.size() + 1)).first;
    // A replug starts with a new unplugged flag and with failing cleared.
    mDevices[path] = {serial, model, false, std::make_shared<std::atomic<bool>>(false), port->second};
    return path;
}

std::map<std::string, EmulatedBench::Slot>::iterator EmulatedBench::find(const std::string& serialOrPath)
{
    // Tries the name as a path first, then scans for a slot with that serial, and returns end()
    // when neither matches; callers must hold mMutex.
    auto it = mDevices.find(serialOrPath);
    if (it != mDevices.end()) return it;
    for (it = mDevices.begin(); it != mDevices.end(); ++it) {
        if (it->second.serial == serialOrPath) return it;
    }
    return it;
}

bool EmulatedBench::unplug(const std::string& serialOrPath)
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = find(serialOrPath);
    if (it == mDevices.end()) return false;
    // The flag is set before the slot goes, so a link opened earlier on this slot, which holds the
    // same shared flag, fails its next transfer.
    it->second.unplugged->store(true);
    mDevices.erase(it);
    return true;
}

bool EmulatedBench::faultNamed(const std::string& name, Fault& fault)
{
    // "" maps to BreakOff so that "fail SERIAL" with no HOW takes the default fault.
    static const std::map<std::string, Fault> NAMES = {{"", Fault::BreakOff},       {"break", Fault::BreakOff},
                                                       {"refuse", Fault::Refuse},     {"silent", Fault::Silent},
                                                       {"pit", Fault::PitLacks},      {"model", Fault::OtherModel}};
    const auto it = NAMES.find(name);
    if (it == NAMES.end()) return false;
    fault = it->second;
    return true;
}

bool EmulatedBench::fail(const std::string& serialOrPath, Fault fault)
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = find(serialOrPath);
    if (it == mDevices.end()) return false;
    // This only takes effect at the next openEngine; an engine already open keeps the config it
    // was built with.
    it->second.failing = true;
    it->second.fault = fault;
    return true;
}

bool EmulatedBench::mend(const std::string& serialOrPath)
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = find(serialOrPath);
    if (it == mDevices.end()) return false;
    // The fault stays stored and is used again if fail is called later.
    it->second.failing = false;
    return true;
}

std::string EmulatedBench::known()
{
    std::lock_guard<std::mutex> lock(mMutex);
    std::string text;
    for (const auto& [serial, port] : mPorts) {
        bool plugged = false;
        // A serial counts as plugged in when any slot carries it; the text lists serials in
        // mPorts' sorted order.
        for (const auto& [path, slot] : mDevices) plugged = plugged || slot.serial == serial;
        text += (text.empty() ? "" : ", ") + serial + (plugged ? " (plugged in)" : " (unplugged)");
    }
    return text.empty() ? "none" : text;
}

std::vector<DeviceSource::Device> EmulatedBench::attached()
{
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<Device> devices;
    for (const auto& [path, slot] : mDevices) devices.push_back({path, true, slot.model, slot.serial, "", slot.port});
    return devices;
}

std::unique_ptr<DownloadEngine> EmulatedBench::openEngine(const std::string& path, const FirmwareData& firmware,
                                                          Reporter& reporter)
{
    Slot slot;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mDevices.find(path);
        if (it == mDevices.end()) {
            reporter.print(path, "emulated device: no device at this path");
            return nullptr;
        }
        // The slot is copied so the lock is released before the model is built; the copy still
        // shares the unplugged flag.
        slot = it->second;
    }
    DownloadModeDevice::Config config;
    config.model = slot.model;
    config.serial = slot.serial;
    config.pit = pitFor(firmware);
    if (slot.failing) {
        switch (slot.fault) {
        // The device drops off after 2 × 1048576 + 4096 = 2101248 bytes of OUT data.
        case Fault::BreakOff: config.disconnectAfterOutBytes = FAIL_AFTER_BYTES; break;
        case Fault::Refuse:
            // The end of the first image's part, refused with an error the
            // device explains ("FAIL! (Size)").
            config.requestFaults = {{FILE_REQUEST, FILE_PART_END, 1, DownloadModeDevice::Reply::error(-6)}};
            break;
        case Fault::Silent: {
            DownloadModeDevice::Reply silent;
            silent.silent = true;
            config.requestFaults = {{FILE_REQUEST, FILE_PART_SIZE, 1, silent}};
            break;
        }
        // This replaces the table built from the firmware with one of a single partition.
        case Fault::PitLacks: config.pit = makePit({pitPartition(1, "none-of-these.img")}); break;
        case Fault::OtherModel:
            // Only a device of protocol 4 tells its model.
            config.protocolVersion = 4;
            config.model = "EMU-2000";
            break;
        }
    }
    // Each open gets a new model, so no state from an earlier flash carries over.
    auto model = std::make_unique<DownloadModeDevice>(config, std::make_shared<DiscardingStore>());
    auto link = std::make_unique<EmulatedLink>(std::move(model), slot.unplugged, path, mPerTransfer, mPerMiB);
    return std::make_unique<DownloadEngine>(std::move(link), path, firmware, reporter);
}

} // namespace tavi
