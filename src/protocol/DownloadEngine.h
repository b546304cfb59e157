#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "protocol/PitTable.h"

class FirmwareData;
class UsbDevice;

// Drives one device in download mode through one download run.
class DownloadEngine {
public:
    static const std::string TAG;

    DownloadEngine(const std::string& path, FirmwareData* firmware);
    virtual ~DownloadEngine();

    DownloadEngine(const DownloadEngine&) = delete;
    DownloadEngine& operator=(const DownloadEngine&) = delete;

    PitTable mDevicePit;
    UsbDevice* mDevice = nullptr;
    std::string mDevicePath;
    FirmwareData* mFirmware = nullptr;
    uint32_t mPacketSize = 1024;
    int32_t mProtocolVersion = 0;
    bool mCompressedDownload = false;
};

bool runDownload(DownloadEngine* engine);
bool runRedownload(DownloadEngine* engine);
