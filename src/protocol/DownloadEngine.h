#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Error.h"
#include "base/Expected.h"
#include "base/Sizes.h"
#include "format/PitTable.h"
#include "protocol/DownloadOutcome.h"
#include "protocol/RequestCommand.h"

namespace tavi {

class FirmwareData;
class FirmwareItem;
class FirmwareRun;
class ReadAhead;
class Reporter;
class RunTimeline;
class UsbDevice;
struct FirmwareInfo;
class PlannedImage;

// Drives one device in download mode through one download run.
//
// The members are split over files by concern:
//   DownloadEngine.cpp        construction and destruction
//   PacketLayer.cpp           request packets, responses, data and PIT packets
//   ConnectionLifecycle.cpp   handshake, initialisation, close
//   DownloadRun.cpp           runDownload and runRedownload
//   PitExchange.cpp           sending and receiving the PIT
//   DeviceInfoCheck.cpp       the device-information block
//   ImageUpload.cpp           the image transfer
class DownloadEngine {
public:
    static const std::string TAG;

    // Every write and read of the engine waits at most this long.
    static constexpr unsigned int TIMEOUT_MS = 60000;
    // Length of a data packet on the wire, and the data packet size the
    // device is told about.
    static constexpr int DATA_PACKET_SIZE = Sizes::DATA_PACKET;
    // The upload's transfer buffer: one data packet on the wire, the next
    // one being read.
    static constexpr int TRANSFER_BUFFER_SIZE = 2 * DATA_PACKET_SIZE;
    // Largest PIT the engine accepts from a device.
    static constexpr int MAX_DEVICE_PIT_SIZE = Sizes::LARGEST_PIT;
    // PIT and device-information tables come from the device in chunks of
    // at most this many bytes.
    static constexpr int CHUNK_SIZE = 500;

    // What a program that drives the engine may set when it makes it.
    struct Options {
        // The request packet size until the device names its own.
        uint32_t packetSize = 1024;
        // The pause before each image: the device needs it between
        // images. Programs that drive an emulated device (fuzzing) may
        // shorten it.
        std::chrono::nanoseconds imagePause = std::chrono::milliseconds(200);
        // Where the run's steps and data packets are timed (null: nowhere).
        RunTimeline* timeline = nullptr;
    };

    // Opens the device node at path. The engine reads firmware, which must
    // outlive it, and keeps what its run decides in its own FirmwareRun.
    // Everything the engine and its device report goes to reporter, which
    // must outlive it too.
    DownloadEngine(const std::string& path, const FirmwareData& firmware, Reporter& reporter);
    // Works on a device that is already open (an emulated device, a tool's
    // own transport). The engine owns device; path is only the tag of the
    // engine's messages.
    DownloadEngine(std::unique_ptr<UsbDevice> device, const std::string& path, const FirmwareData& firmware,
                   Reporter& reporter);
    DownloadEngine(std::unique_ptr<UsbDevice> device, const std::string& path, const FirmwareData& firmware,
                   Reporter& reporter, const Options& options);
    // The same on what opening the device gave (see openDevice): a device,
    // or why there is none, which becomes the engine's error.
    DownloadEngine(tavi::Expected<std::unique_ptr<UsbDevice>> device, const std::string& path,
                   const FirmwareData& firmware, Reporter& reporter);
    DownloadEngine(tavi::Expected<std::unique_ptr<UsbDevice>> device, const std::string& path,
                   const FirmwareData& firmware, Reporter& reporter, const Options& options);
    virtual ~DownloadEngine();

    DownloadEngine(const DownloadEngine&) = delete;
    DownloadEngine& operator=(const DownloadEngine&) = delete;

    // Packet layer.
    bool request(RequestCommand command, int subCommand, int param);
    bool requestAndResponse(RequestCommand command, int subCommand, int* value, int param);
    bool requestAndResponse(RequestCommand command, int subCommand, int* value, int* params);
    bool sendData(char* data, int length);
    // The same; onWire is called once the packet is on its way (see
    // UsbDevice::writeData), and written is set to when its last transfer
    // was taken, before its answer was read.
    bool sendData(char* data, int length, const std::function<void()>& onWire,
                  std::chrono::steady_clock::time_point& written);
    bool sendPitData(char* data, int length);
    bool writeProtectionFail(int code);
    // The device's answer to an image part it refused, as it is shown
    // ("FAIL! (Size)" for -6).
    static std::string refusalText(int code);

    // Connection lifecycle.
    bool setupConnection();
    bool initializeConnection();
    bool closeConnection();

    // The steps between initialisation and close.
    bool getDeviceInfo();
    bool sendPitInfo();
    bool receivePitInfo();
    bool uploadBinaries();

    // Device-information check: the block of length received bytes names
    // the model the verified manifest must name.
    bool DeviceinfoAnalysis(const char* block, int64_t length);

    // Image upload: one image, through the upload step's transfer buffer of
    // TRANSFER_BUFFER_SIZE bytes, as image bytes or (to a device that
    // decompresses) as its LZ4 blocks.
    bool transmitData(char* buffer, const PlannedImage& planned);
    bool transmitCompressedData(char* buffer, const PlannedImage& planned);

    // This engine's run of the firmware set: the images it sends, their
    // partitions on this device, the bytes sent. Begun when a step first
    // needs it.
    FirmwareRun& run();
    const FirmwareRun* runIfBegun() const { return mRun.get(); }

    // Why the engine failed: the first failure any of its steps met (the
    // deepest layer's cause: a refused request, a device that stopped
    // answering, a PIT without the partition); Ok while none did.
    const tavi::Error& error() const { return mError; }
    // Keeps error as the engine's failure unless one is already kept;
    // returns false, for a step to return.
    bool fail(tavi::Error error);
    // fail() with why the device's latest transfer failed, after context.
    bool transferFailed(const std::string& context);

    // Whether a usable device is open.
    bool isOpen() const { return mDevice != nullptr; }
    // The device (null when none is open): for tests that talk to it past
    // the engine.
    UsbDevice* device() const { return mDevice.get(); }
    // The path the engine names in its lines.
    const std::string& devicePath() const { return mDevicePath; }
    // Where the engine and its device report.
    Reporter& reporter() const { return *mReporter; }
    // Has the engine and its device report to reporter from now on (a run
    // hands its steps one that also keeps their failure lines).
    void reportTo(Reporter& reporter);
    // The device's PIT, once receivePitInfo has read it.
    const PitTable& devicePit() const { return mDevicePit; }
    // What the handshake learnt: the device's protocol version, and whether
    // it takes LZ4 images compressed.
    int32_t protocolVersion() const { return mProtocolVersion; }
    bool compressedDownload() const { return mCompressedDownload; }
    // The images uploadBinaries began, in order: when each began and (once
    // the device has taken all of it) ended.
    using ImageSpan = DownloadOutcome::ImageSpan;
    const std::vector<ImageSpan>& imageSpans() const { return mImageSpans; }

    // Times the run's steps and data packets into timeline from now on
    // (null: no longer). The timeline must outlive the run.
    void recordTimeline(RunTimeline* timeline) { mTimeline = timeline; }
    // Puts step, from start until now, on the timeline if there is one.
    void mark(const std::string& step, std::chrono::steady_clock::time_point start, const std::string& image = "");
    bool timed() const { return mTimeline != nullptr; }

private:
    void reportIfUnusable();
    bool exchange(const char* packet, RequestCommand command, int subCommand, int* value);
    bool submitPacket(const char* packet);
    // Sends bytes (> 0) of one part in data packets, each read into one
    // half of buffer (TRANSFER_BUFFER_SIZE bytes) by readPacket(the half,
    // its length, whether it is the last) while the packet before it is on
    // the wire from the other half. imageBytes: the image bytes the part
    // carries (its bytes, or what its LZ4 blocks hold).
    bool sendPackets(char* buffer, int32_t bytes, int32_t imageBytes,
                     const std::function<void(char*, int32_t, bool)>& readPacket, const std::string& name);
    // The thread that reads packets ahead, started with the first part.
    ReadAhead& readAhead();

    PitTable mDevicePit;
    std::unique_ptr<UsbDevice> mDevice;
    std::string mDevicePath;
    const FirmwareData& mFirmware;
    Reporter* mReporter;
    uint32_t mPacketSize = 1024;
    int32_t mProtocolVersion = 0;
    bool mCompressedDownload = false;
    std::chrono::nanoseconds mImagePause = std::chrono::milliseconds(200);
    std::vector<ImageSpan> mImageSpans;
    std::unique_ptr<ReadAhead> mReadAhead;
    std::unique_ptr<FirmwareRun> mRun;
    RunTimeline* mTimeline = nullptr;
    tavi::Error mError;
};

// One download run on the engine's device: the steps from the handshake to
// the close, each image sent; the outcome says how it ended and why.
DownloadOutcome downloadTo(DownloadEngine& engine);
// Asks the engine's device to restart into download mode.
DownloadOutcome rebootToDownload(DownloadEngine& engine);
// The same, for callers that only need whether it succeeded.
bool runDownload(DownloadEngine* engine);
bool runRedownload(DownloadEngine* engine);

} // namespace tavi
