#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/Lz4BlockStreamDecoder.h"
#include "emulator/PartitionStore.h"

namespace tavi {

// A device in download mode, as a model without any transport: it takes the
// host's OUT traffic, answers by queueing IN transfers, keeps a PIT and
// writes the images it is sent into a PartitionStore. It can be told to
// misbehave in every way the host must cope with.
//
// Transports. EmulatedUsbDevice serves the model in-process as a UsbDevice;
// a USB gadget (FunctionFS) serves it on a real kernel USB stack. Either
// drives the model the same way:
//
//   OUT  receive(bytes, n) with what the host sent. The model is in one of
//        three phases (phase()):
//        - Command: each call must carry one whole OUT transfer: the
//          4-byte handshake "TAVI", the 4-byte query "DVIF", or a request
//          packet (1024 bytes, or 2048 on a Brisel device after the
//          switch; requestPacketSize()). A gadget reads with a buffer of at
//          least 2048 bytes; the host ends each request with a short or
//          zero-length packet, so one read returns exactly one transfer.
//        - DataPacket / PitPacket: the OUT data is a byte stream of known
//          length (1 MiB per data packet, the announced size for a PIT)
//          and may arrive in pieces of any size (16 KiB reads over
//          FunctionFS, one call in-process). expectedOutLength() tells how
//          many bytes the current packet still needs; a call must not carry
//          more than that.
//        receive() returns the bytes it took: fewer than n only once the
//        device has disconnected (disconnectAfterOutBytes). A call with no
//        bytes (a zero-length packet read on its own) changes nothing.
//   IN   while hasPendingIn(), takeIn() gives the next IN transfer in
//        order: 8-byte responses, zero-length packets (empty vectors), the
//        4-byte "RUMA", 500-byte table chunks, 8-byte acknowledgements, the
//        DVIF answer. Each is one transfer; the host must see them as
//        separate transfers (a gadget writes each with its own write()).
//   disconnected() turns true when the model was told to vanish; the
//        transport should then fail every transfer (a gadget may unbind).
//
// The model is not thread-safe: call it from one thread, or serialise.
//
// Libraries: tavi_device_model is the model, its stores and the table
// builders (needs only LZ4); tavi_testsupport adds EmulatedUsbDevice.
//
// Requests it answers: 100/0 (version in bits 16-31, compressed support in
// bit 15), 100/2, 100/3, 100/5, 100/7 (erase: the store is wiped, the value
// is eraseSectors), 101/0 + 101/2 size + PIT packet + 101/3 (the host's PIT
// replaces the device's), 101/1 + 101/2 chunk i + 101/3 (the device's PIT
// in 500-byte chunks), 102/0 + 102/2 + data packets + 102/3 (raw part),
// 102/5 + 102/6 + data packets + 102/7 (LZ4 block stream, decoded here),
// 103/0, 103/1, 103/2, 105/0 + 105/1 chunk i + 105/2 (device-information
// block). Whatever breaks the protocol is answered with echo -1, value -1
// and noted in errors().
class DownloadModeDevice {
public:
    static constexpr size_t DATA_PACKET_SIZE = 1048576;
    static constexpr size_t CHUNK_SIZE = 500;
    static constexpr int ANY = -1000000;

    // How the device answers one request (or acknowledges one packet, or
    // sends one chunk). Every field left empty keeps the device's own
    // answer.
    struct Reply {
        std::optional<int32_t> echo;   // first word of the response
        std::optional<int32_t> value;  // second word
        int zeroLengthPackets = 0;     // zero-length packets queued first
        // A hostile device: this many zero-length packets first, held as a
        // count so that runs of millions cost nothing; they are not recorded
        // as events (emptyPacketsTaken() counts what the host took).
        uint64_t emptyPackets = 0;
        std::optional<size_t> length;  // bytes on the wire: cut, or padded with zeros
        bool silent = false;           // queue nothing: the host's read times out
        bool disconnect = false;       // vanish instead of answering

        // Echo -1 with an error code (the device refused the request).
        static Reply error(int32_t code);
        // A refused, silent or vanishing answer: the request has no effect
        // on the device.
        bool refuses() const;
    };

    // Applies reply to the occurrence-th request (1-based; 0: every one)
    // whose command and sub-command match (ANY matches every one). When
    // several faults fire on one request, the first listed wins.
    struct RequestFault {
        int command = 0;
        int subCommand = ANY;
        int occurrence = 1;
        Reply reply;
    };

    // Shapes the acknowledgement of the occurrence-th data packet (counted
    // over the whole connection) or PIT packet (1-based; 0: every one).
    struct PacketFault {
        enum class Packet { Data, Pit };
        Packet packet = Packet::Data;
        int occurrence = 1;
        Reply ack;
    };

    struct Config {
        int protocolVersion = 3;
        bool compressedSupport = false;
        bool brisel = false;        // product string "Gadget Serial"
        bool supportsZlp = false;   // a Brisel device without it takes 2048-byte requests
        // The device's PIT; unset: defaultPit(); empty: the device has none.
        std::optional<std::vector<uint8_t>> pit;
        std::string model = "EMU-1000";
        std::string serial = "EMU0000000001";
        // The device-information block; empty: a block naming model.
        std::optional<std::vector<uint8_t>> deviceInfoBlock;
        // The answer to "DVIF"; empty: "@#MODEL=<model>;UN=<serial>;".
        std::optional<std::string> dvifAnswer;
        std::vector<uint8_t> handshakeReply = {'R', 'U', 'M', 'A'};
        int32_t eraseSectors = 4096;
        std::vector<RequestFault> requestFaults;
        std::vector<PacketFault> packetFaults;
        // The device vanishes once it has taken this many OUT bytes.
        std::optional<uint64_t> disconnectAfterOutBytes;
    };

    enum class Phase { Command, DataPacket, PitPacket };

    struct RequestRecord {
        uint32_t wireLength = 0;
        int32_t command = 0;
        int32_t subCommand = 0;
        int32_t params[8] = {};
    };

    struct Event {
        enum class Kind {
            // OUT
            Handshake, DvifQuery, Request, DataPacket, PitPacket, Unknown,
            // IN
            HandshakeReply, DvifAnswer, Response, ZeroLengthPacket, Ack, Chunk,
            // neither
            Disconnect,
        };
        Kind kind;
        size_t length = 0;
        int32_t command = 0;      // Request, Response, Chunk
        int32_t subCommand = 0;
    };

    // store: where images go; null keeps them in a MemoryPartitionStore.
    explicit DownloadModeDevice(Config config, std::shared_ptr<PartitionStore> store = nullptr);

    // Transport side.
    size_t receive(const void* data, size_t length);
    Phase phase() const { return mPhase; }
    size_t expectedOutLength() const;
    uint32_t requestPacketSize() const { return mRequestSize; }
    bool hasPendingIn() const { return !mIn.empty(); }
    std::vector<uint8_t> takeIn();
    bool disconnected() const { return mDisconnected; }
    void disconnect();

    // What happened.
    const Config& config() const { return mConfig; }
    const std::vector<RequestRecord>& requests() const { return mRequests; }
    const std::vector<Event>& events() const { return mEvents; }
    const std::vector<std::string>& errors() const { return mErrors; }
    const std::vector<uint8_t>& pit() const { return mPit; }
    PartitionStore& store() { return *mStore; }
    int handshakes() const { return mHandshakes; }
    int erases() const { return mErases; }
    bool locked() const { return mLocked; }
    int64_t announcedTotal() const { return mAnnouncedTotal; }
    bool closed() const { return mClosed; }
    bool rebooted() const { return mRebooted; }
    bool redownloadRequested() const { return mRedownload; }
    uint64_t outBytes() const { return mOutBytes; }
    // Zero-length packets of Reply::emptyPackets runs that the host took.
    uint64_t emptyPacketsTaken() const { return mEmptyPacketsTaken; }

    // The device-information block the device serves.
    std::vector<uint8_t> deviceInfoBlock() const;

private:
    enum class TableUpload { None, Pit, DeviceInfo };
    enum class PitDownload { None, AwaitingSize, AwaitingPacket, AwaitingEnd };
    enum class PartState { None, Begun, Receiving, Received };

    struct Answer {
        bool respond = true;  // false: the request takes no response
        int32_t value = 0;
        bool refused = false; // echo -1
        std::vector<uint8_t> chunk;  // what a chunk request sends
        bool hasChunk = false;
    };

    void command(const uint8_t* data, size_t length);
    void request(const uint8_t* data, size_t length);
    void dataBytes(const uint8_t* data, size_t length);
    void pitBytes(const uint8_t* data, size_t length);
    Answer perform(const RequestRecord& r, bool apply);
    Answer refuse(const std::string& why);
    Answer connection(const RequestRecord& r, bool apply);
    Answer pitRequest(const RequestRecord& r, bool apply);
    Answer fileTransfer(const RequestRecord& r, bool apply);
    Answer chunk(const std::vector<uint8_t>& table, int32_t index);
    Answer endPart(const RequestRecord& r, bool apply);
    const Reply* faultFor(const RequestRecord& r);
    const Reply* packetFault(PacketFault::Packet packet, int occurrence);
    void queue(Event::Kind kind, std::vector<uint8_t> bytes, int32_t command = 0, int32_t subCommand = 0,
               uint64_t emptyBefore = 0);
    void shapeAndQueue(Event::Kind kind, std::vector<uint8_t> bytes, const Reply* reply, int32_t command,
                       int32_t subCommand);
    void acknowledge(PacketFault::Packet packet, int occurrence);
    void abortPart();
    void note(const std::string& error);
    void record(Event::Kind kind, size_t length, int32_t command = 0, int32_t subCommand = 0);
    bool findPartition(int32_t partitionId, PartitionTarget& target) const;

    Config mConfig;
    std::shared_ptr<PartitionStore> mStore;
    std::vector<uint8_t> mPit;
    uint32_t mRequestSize = 1024;
    Phase mPhase = Phase::Command;
    // An IN transfer, after a run of zero-length packets (Reply::emptyPackets).
    struct InTransfer {
        uint64_t emptyBefore = 0;
        std::vector<uint8_t> bytes;
    };
    std::deque<InTransfer> mIn;
    uint64_t mEmptyPacketsTaken = 0;
    bool mDisconnected = false;
    uint64_t mOutBytes = 0;

    std::vector<int> mFaultCounts;
    int mDataPackets = 0;
    int mPitPackets = 0;

    // Tables the device sends in chunks.
    TableUpload mUpload = TableUpload::None;
    std::vector<uint8_t> mDeviceInfo;

    // A PIT the host sends.
    PitDownload mPitDownload = PitDownload::None;
    std::vector<uint8_t> mIncomingPit;
    size_t mPitFill = 0;

    // The image part being received.
    PartState mPart = PartState::None;
    bool mPartCompressed = false;
    uint64_t mPartAnnounced = 0;   // 102/2 size, or 102/6 stream bytes
    uint64_t mPartImageBytes = 0;  // 102/6 image bytes
    uint64_t mPartStored = 0;      // raw bytes handed to the store
    uint64_t mPacketsLeft = 0;
    size_t mPacketFill = 0;
    uint64_t mStreamLeft = 0;
    bool mPartFailed = false;
    Lz4BlockStreamDecoder mDecoder;

    std::vector<RequestRecord> mRequests;
    std::vector<Event> mEvents;
    std::vector<std::string> mErrors;
    int mHandshakes = 0;
    int mErases = 0;
    bool mLocked = false;
    int64_t mAnnouncedTotal = -1;
    bool mClosed = false;
    bool mRebooted = false;
    bool mRedownload = false;
};

} // namespace tavi
