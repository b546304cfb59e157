#pragma once
// An engine wired to an emulated download-mode device in-process, with the
// helpers the protocol tests share.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/DownloadModeDevice.h"
#include "emulator/EmulatedUsbDevice.h"
#include "log/Log.h"
#include "package/FirmwareBuilder.h"
#include "package/FirmwareData.h"
#include "package/FirmwareRun.h"
#include "protocol/DownloadEngine.h"
#include "support/Console.h"

namespace tavi {

using Config = DownloadModeDevice::Config;
using Reply = DownloadModeDevice::Reply;
using Kind = DownloadModeDevice::Event::Kind;

inline const std::string DEVICE_PATH = "/dev/bus/usb/001/004";

// Lines printed on standard output while f runs.
inline std::vector<std::string> captureLines(const std::function<void()>& f)
{
    testing::internal::CaptureStdout();
    f();
    std::string text = testing::internal::GetCapturedStdout();
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct Harness {
    explicit Harness(Config config = {}) : device(std::move(config))
    {
        Log::setMultiDeviceMode(false);
        engine = std::make_unique<DownloadEngine>(std::make_unique<EmulatedUsbDevice>(device), DEVICE_PATH, firmware, console());
    }

    // Replaces the firmware set with the one listing made so far; before
    // the run begins.
    void finishListing() { firmware = listing.build(); }
    // Replaces the firmware set with one made of parts; before the run
    // begins.
    void useSet(FirmwareData::Parts parts) { firmware = FirmwareData(std::move(parts)); }
    // A set whose manifests named model.
    void useModel(const std::string& model)
    {
        FirmwareData::Parts parts;
        parts.verifiedModel = model;
        useSet(std::move(parts));
    }
    // The engine's run of the set (the images it sends, the bytes sent);
    // null before a step began it.
    const FirmwareRun* run() const { return engine->runIfBegun(); }
    int64_t sentBytes() const { return run() ? run()->sentBytes() : 0; }

    // Runs the download; returns its result and keeps its output in lines.
    bool download()
    {
        bool ok = false;
        lines = captureLines([&] { ok = runDownload(engine.get()); });
        return ok;
    }

    bool step(bool (DownloadEngine::*operation)())
    {
        bool ok = false;
        lines = captureLines([&] { ok = (engine.get()->*operation)(); });
        return ok;
    }

    // "command/sub" of every request the device saw, in order.
    std::vector<std::string> requests() const
    {
        std::vector<std::string> names;
        for (const auto& r : device.requests()) names.push_back(std::to_string(r.command) + "/" + std::to_string(r.subCommand));
        return names;
    }

    size_t count(const std::string& request) const
    {
        size_t n = 0;
        for (const std::string& name : requests()) n += name == request;
        return n;
    }

    DownloadModeDevice device;
    // The packages a test lists; the engine runs firmware.
    FirmwareBuilder listing;
    FirmwareData firmware;
    std::unique_ptr<DownloadEngine> engine;
    std::vector<std::string> lines;
};

inline Config withFaults(std::vector<DownloadModeDevice::RequestFault> faults, Config config = {})
{
    config.requestFaults = std::move(faults);
    return config;
}

// A scratch directory removed at the end of the test.
struct TempDir {
    TempDir()
    {
        char pattern[] = "/tmp/tavi-protocol-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file(const std::string& name, const std::vector<uint8_t>& bytes) const
    {
        std::string full = path + "/" + name;
        std::ofstream out(full, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return full;
    }
    std::string path;
};

} // namespace tavi
