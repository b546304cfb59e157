/*
 * Models the download-mode device. receive() routes each OUT call by phase into command(),
 * dataBytes() or pitBytes(), and request() decodes a request packet, finds any configured fault
 * for it and lets perform() and its helpers update the protocol state. Every IN transfer goes
 * through shapeAndQueue() and queue() into mIn, which takeIn() drains in order. Each step is
 * logged with record() and, when the protocol is broken, note(). PIT transfers, table uploads and
 * image parts are state machines (mPitDownload, mUpload, mPart) whose requests must arrive in
 * protocol order or be refused. Part data reaches mStore through beginPart, writePart, then
 * commitPart or discardPart.
 */
#include "emulator/DownloadModeDevice.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "emulator/DeviceInfoImage.h"
#include "emulator/MemoryPartitionStore.h"
#include "emulator/PitImage.h"

namespace tavi {

namespace {

constexpr size_t REQUEST_WORDS = 10;          // command, sub-command, eight parameters
constexpr uint64_t PART_GRANULE = 131072;     // raw part sizes are announced in these
constexpr size_t MAX_HOST_PIT = 16 * 1048576; // largest PIT the device takes from the host
// PIT layout as findPartition reads it: a 28-byte header whose word at byte 4 is the entry count,
// then 132-byte entries.
constexpr size_t PIT_HEADER = 28;
constexpr size_t PIT_ENTRY = 132;

// Little-endian 32-bit read; the caller must have four readable bytes at p.
int32_t wordAt(const uint8_t* p)
{
    uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16
        | static_cast<uint32_t>(p[3]) << 24;
    return static_cast<int32_t>(v);
}

// Writes in place and never grows the vector, so bytes must already hold offset + 4 bytes.
void putWord(std::vector<uint8_t>& bytes, size_t offset, int32_t word)
{
    uint32_t v = static_cast<uint32_t>(word);
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The 8-byte response: echo word at 0, value word at 4.
std::vector<uint8_t> response(int32_t echo, int32_t value)
{
    std::vector<uint8_t> bytes(8);
    putWord(bytes, 0, echo);
    putWord(bytes, 4, value);
    return bytes;
}

std::string name(const DownloadModeDevice::RequestRecord& r)
{
    return std::to_string(r.command) + "/" + std::to_string(r.subCommand);
}

// Rounds up to whole data packets: 131072 bytes gives 1 packet, 1048577 gives 2.
uint64_t packetsFor(uint64_t bytes)
{
    return (bytes + DownloadModeDevice::DATA_PACKET_SIZE - 1) / DownloadModeDevice::DATA_PACKET_SIZE;
}

} // namespace

DownloadModeDevice::Reply DownloadModeDevice::Reply::error(int32_t code)
{
    Reply reply;
    reply.echo = -1;
    reply.value = code;
    return reply;
}

// request() passes !refuses() as apply, so a reply like this keeps perform() from changing state
// under its apply guards.
bool DownloadModeDevice::Reply::refuses() const
{
    return silent || disconnect || (echo.has_value() && *echo == -1);
}

// The PIT and device-information block are fixed once here. A set but empty config PIT stays
// empty, so findPartition never finds a partition in it.
DownloadModeDevice::DownloadModeDevice(Config config, std::shared_ptr<PartitionStore> store)
    : mConfig(std::move(config)), mStore(store ? std::move(store) : std::make_shared<MemoryPartitionStore>())
{
    mPit = mConfig.pit ? *mConfig.pit : defaultPit();
    mDeviceInfo = deviceInfoBlock();
    // One counter per request fault, indexed in step with mConfig.requestFaults.
    mFaultCounts.assign(mConfig.requestFaults.size(), 0);
}

std::vector<uint8_t> DownloadModeDevice::deviceInfoBlock() const
{
    // The configured block is served as given; otherwise a one-item block is built from the model.
    if (mConfig.deviceInfoBlock) return *mConfig.deviceInfoBlock;
    return makeDeviceInfoBlock({{0, mConfig.model}});
}

// ---- Transport side ----

size_t DownloadModeDevice::receive(const void* data, size_t length)
{
    // Once disconnected nothing is taken, so the transport sees 0 bytes.
    if (mDisconnected) return 0;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);

    size_t take = length;
    bool vanish = false;
    // When the limit falls inside this call, or exactly at its end, only the bytes up to it are
    // taken and the device vanishes afterwards. With limit 1000, 900 bytes already taken and a
    // 300-byte call, take is 100.
    if (mConfig.disconnectAfterOutBytes) {
        uint64_t limit = *mConfig.disconnectAfterOutBytes;
        uint64_t room = limit > mOutBytes ? limit - mOutBytes : 0;
        if (take >= room) {
            take = static_cast<size_t>(room);
            vanish = true;
        }
    }
    mOutBytes += take;
    bool whole = take == length;

    size_t pos = 0;
    // A zero-length call skips the loop. A disconnect caused by a fault reply stops it, while take
    // is still returned. When a data or PIT packet completes mid-call, the rest is handled in the
    // new phase.
    while (pos < take && !mDisconnected) {
        if (mPhase == Phase::Command) {
            // A transfer cut short by the disconnect is no command.
            if (whole) command(bytes + pos, take - pos);
            pos = take;
        } else if (mPhase == Phase::DataPacket) {
            // Feeding never runs past the current packet's end, so dataBytes sees at most one
            // packet boundary per step.
            size_t n = std::min(take - pos, DATA_PACKET_SIZE - mPacketFill);
            dataBytes(bytes + pos, n);
            pos += n;
        } else {
            size_t n = std::min(take - pos, mIncomingPit.size() - mPitFill);
            pitBytes(bytes + pos, n);
            pos += n;
        }
    }
    // The device vanishes only after the taken bytes are processed, but disconnect() clears mIn,
    // so whatever they queued is lost.
    if (vanish) disconnect();
    return take;
}

size_t DownloadModeDevice::expectedOutLength() const
{
    switch (mPhase) {
    case Phase::DataPacket: return DATA_PACKET_SIZE - mPacketFill;
    case Phase::PitPacket: return mIncomingPit.size() - mPitFill;
    case Phase::Command: break;
    }
    // In Command phase the request size is returned, though handshake and DVIF transfers are only
    // 4 bytes.
    return mRequestSize;
}

std::vector<uint8_t> DownloadModeDevice::takeIn()
{
    // Callers must check hasPendingIn() first.
    if (mIn.empty()) throw std::logic_error("no IN transfer pending");
    // The front transfer's run of zero-length packets is handed out one per call before its bytes;
    // these are counted but never recorded as events.
    if (mIn.front().emptyBefore > 0) {
        --mIn.front().emptyBefore;
        ++mEmptyPacketsTaken;
        return {};
    }
    std::vector<uint8_t> transfer = std::move(mIn.front().bytes);
    mIn.pop_front();
    return transfer;
}

void DownloadModeDevice::disconnect()
{
    if (mDisconnected) return;
    mDisconnected = true;
    // Pending IN is dropped so the host can read nothing more.
    mIn.clear();
    record(Event::Kind::Disconnect, 0);
}

// ---- OUT traffic ----

void DownloadModeDevice::command(const uint8_t* data, size_t length)
{
    // Handshake and DVIF match only as exact 4-byte transfers.
    if (length == 4 && std::memcmp(data, "TAVI", 4) == 0) {
        record(Event::Kind::Handshake, length);
        ++mHandshakes;
        if (!mConfig.handshakeReply.empty()) queue(Event::Kind::HandshakeReply, mConfig.handshakeReply);
        return;
    }
    if (length == 4 && std::memcmp(data, "DVIF", 4) == 0) {
        record(Event::Kind::DvifQuery, length);
        std::string answer = mConfig.dvifAnswer.value_or("@#MODEL=" + mConfig.model + ";UN=" + mConfig.serial + ";");
        queue(Event::Kind::DvifAnswer, std::vector<uint8_t>(answer.begin(), answer.end()));
        return;
    }
    // Any other transfer under 12 bytes is Unknown; 12 or more bytes are parsed as a request.
    if (length < 12) {
        record(Event::Kind::Unknown, length);
        note("OUT transfer of " + std::to_string(length) + " bytes is neither handshake nor request");
        return;
    }
    request(data, length);
}

void DownloadModeDevice::request(const uint8_t* data, size_t length)
{
    RequestRecord r;
    r.wireLength = static_cast<uint32_t>(length);
    int32_t words[REQUEST_WORDS] = {};
    // Missing words stay zero: a 12-byte packet fills only command, sub-command and params[0].
    for (size_t i = 0; i < REQUEST_WORDS && 4 * i + 4 <= length; ++i) words[i] = wordAt(data + 4 * i);
    r.command = words[0];
    r.subCommand = words[1];
    std::copy(words + 2, words + REQUEST_WORDS, r.params);
    mRequests.push_back(r);
    record(Event::Kind::Request, length, r.command, r.subCommand);

    // A wrong length is only noted; the request still runs.
    if (length != mRequestSize) {
        note("request " + name(r) + " of " + std::to_string(length) + " bytes, " + std::to_string(mRequestSize)
             + " expected");
    }
    // Bytes past the ten words should be zero padding; only the first non-zero one is noted.
    for (size_t i = 4 * REQUEST_WORDS; i < length; ++i) {
        if (data[i] != 0) {
            note("request " + name(r) + " has a non-zero byte at " + std::to_string(i));
            break;
        }
    }

    // Fault counters advance before the request runs. With a refusing fault, perform() runs with
    // apply false, so its checks still choose the answer while guarded state changes are skipped.
    const Reply* fault = faultFor(r);
    bool apply = fault == nullptr || !fault->refuses();
    Answer answer = perform(r, apply);
    // Chunk requests send bare table bytes, or nothing when the index is bad; every other request
    // gets the 8-byte response.
    if (!answer.respond) {
        if (answer.hasChunk) shapeAndQueue(Event::Kind::Chunk, std::move(answer.chunk), fault, r.command, r.subCommand);
        return;
    }
    // A refusal echoes -1 instead of the command; a fault reply may still rewrite both words.
    shapeAndQueue(Event::Kind::Response, response(answer.refused ? -1 : r.command, answer.value), fault, r.command,
                  r.subCommand);
}

void DownloadModeDevice::dataBytes(const uint8_t* data, size_t length)
{
    // After a part fails, its bytes still count toward packets so the host stays in step, but none
    // reach the store.
    if (!mPartFailed) {
        if (!mPartCompressed) {
            // Raw: everything up to the announced size goes to the store;
            // the end-of-part request tells how much of it is image.
            uint64_t room = mPartAnnounced - mPartStored;
            size_t keep = static_cast<size_t>(std::min<uint64_t>(length, room));
            if (keep > 0) {
                try {
                    mStore->writePart(data, keep);
                    mPartStored += keep;
                } catch (const std::exception& e) {
                    note(std::string("store: ") + e.what());
                    mPartFailed = true;
                }
            }
        } else {
            // mStreamLeft limits decoding to the announced stream bytes; the rest of the last
            // packet is padding.
            size_t keep = static_cast<size_t>(std::min<uint64_t>(length, mStreamLeft));
            mStreamLeft -= keep;
            auto sink = [this](const uint8_t* bytes, size_t n) {
                // After the first store failure the sink writes nothing more.
                if (mPartFailed) return;
                try {
                    mStore->writePart(bytes, n);
                } catch (const std::exception& e) {
                    note(std::string("store: ") + e.what());
                    mPartFailed = true;
                }
            };
            // A decode error marks the part failed; endPart then refuses it.
            if (keep > 0 && !mDecoder.feed(data, keep, sink)) {
                note("LZ4 stream: " + mDecoder.error());
                mPartFailed = true;
            }
        }
    }

    // Packets are counted by bytes received, not bytes kept; only a full 1 MiB completes a packet.
    mPacketFill += length;
    if (mPacketFill < DATA_PACKET_SIZE) return;
    mPacketFill = 0;
    ++mDataPackets;
    record(Event::Kind::DataPacket, DATA_PACKET_SIZE);
    // After the last announced packet the phase returns to Command and the part waits for its end
    // request.
    if (--mPacketsLeft == 0) {
        mPhase = Phase::Command;
        mPart = PartState::Received;
    }
    // mDataPackets numbers packets across the whole connection, which is what data packet faults
    // match against.
    acknowledge(PacketFault::Packet::Data, mDataPackets);
}

void DownloadModeDevice::pitBytes(const uint8_t* data, size_t length)
{
    // receive() caps length at the bytes still missing, so the copy stays inside mIncomingPit.
    std::memcpy(mIncomingPit.data() + mPitFill, data, length);
    mPitFill += length;
    if (mPitFill < mIncomingPit.size()) return;
    ++mPitPackets;
    record(Event::Kind::PitPacket, mIncomingPit.size());
    mPhase = Phase::Command;
    // The received PIT replaces mPit only once 101/3 confirms its size.
    mPitDownload = PitDownload::AwaitingEnd;
    acknowledge(PacketFault::Packet::Pit, mPitPackets);
}

// ---- Requests ----

DownloadModeDevice::Answer DownloadModeDevice::refuse(const std::string& why)
{
    note(why);
    Answer answer;
    answer.refused = true;
    answer.value = -1;
    return answer;
}

DownloadModeDevice::Answer DownloadModeDevice::perform(const RequestRecord& r, bool apply)
{
    switch (r.command) {
    case 100: return connection(r, apply);
    case 101: return pitRequest(r, apply);
    case 102: return fileTransfer(r, apply);
    // 103/0 to 103/2 only set flags and answer with value 0.
    case 103:
        if (r.subCommand == 0) {
            if (apply) mClosed = true;
            return {};
        }
        if (r.subCommand == 1) {
            if (apply) mRebooted = true;
            return {};
        }
        if (r.subCommand == 2) {
            if (apply) mRedownload = true;
            return {};
        }
        break;
    case 105:
        // Command 105 is refused below version 4 before any sub-command is examined.
        if (mConfig.protocolVersion < 4) return refuse("request " + name(r) + " to a device below version 4");
        if (r.subCommand == 0) {
            Answer answer;
            answer.value = static_cast<int32_t>(mDeviceInfo.size());
            if (apply) mUpload = TableUpload::DeviceInfo;
            return answer;
        }
        if (r.subCommand == 1) {
            // A stray 105/1 gets no response at all, not a refusal.
            if (mUpload == TableUpload::DeviceInfo) return chunk(mDeviceInfo, r.params[0]);
            note("chunk request " + name(r) + " without 105/0");
            Answer none;
            none.respond = false;
            return none;
        }
        if (r.subCommand == 2) {
            if (mUpload != TableUpload::DeviceInfo) return refuse("105/2 without 105/0");
            if (apply) mUpload = TableUpload::None;
            return {};
        }
        break;
    default: break;
    }
    return refuse("unknown request " + name(r));
}

DownloadModeDevice::Answer DownloadModeDevice::connection(const RequestRecord& r, bool apply)
{
    // The switch to 2048-byte requests applies only to a Brisel device without zero-length-packet
    // support.
    const bool largeRequests = mConfig.brisel && !mConfig.supportsZlp;
    Answer answer;
    switch (r.subCommand) {
    case 0:
        if (r.params[0] != 4) note("100/0 with parameter " + std::to_string(r.params[0]));
        // Version 3 with compressed support answers 0x00038000.
        answer.value = static_cast<int32_t>((static_cast<uint32_t>(mConfig.protocolVersion) << 16)
                                            | (mConfig.compressedSupport ? 0x8000u : 0u));
        // A version-1 host never sends 100/5: it switches right away.
        if (apply && largeRequests && mConfig.protocolVersion < 2) mRequestSize = 2048;
        return answer;
    case 5:
        if (mConfig.protocolVersion < 2) return refuse("100/5 to a version-1 device");
        // A packet size other than 1 MiB is noted but accepted.
        if (r.params[0] != static_cast<int32_t>(DATA_PACKET_SIZE)) {
            note("100/5 with packet size " + std::to_string(r.params[0]));
        }
        if (apply && largeRequests) mRequestSize = 2048;
        return answer;
    case 2:
        if (apply) {
            // The 64-bit total is params[0] as the low word and params[1] as the high word, each
            // taken unsigned: 5 and 1 give 4294967301.
            mAnnouncedTotal = static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(r.params[0]))
                                                   | static_cast<uint64_t>(static_cast<uint32_t>(r.params[1])) << 32);
        }
        return answer;
    case 3:
        if (apply) mLocked = true;
        return answer;
    case 7:
        // The answer is eraseSectors even when the store throws; the failure is only noted.
        answer.value = mConfig.eraseSectors;
        if (apply) {
            ++mErases;
            try {
                mStore->eraseAll();
            } catch (const std::exception& e) {
                note(std::string("store: ") + e.what());
            }
        }
        return answer;
    default: break;
    }
    return refuse("unknown request " + name(r));
}

DownloadModeDevice::Answer DownloadModeDevice::pitRequest(const RequestRecord& r, bool apply)
{
    Answer answer;
    switch (r.subCommand) {
    // 101/0 starts a host-to-device PIT and cancels any table upload in progress.
    case 0:
        if (apply) {
            mPitDownload = PitDownload::AwaitingSize;
            mUpload = TableUpload::None;
        }
        return answer;
    case 1:
        // 101/1 answers with the device PIT's size and cancels any pending PIT download.
        answer.value = static_cast<int32_t>(mPit.size());
        if (apply) {
            mUpload = TableUpload::Pit;
            mPitDownload = PitDownload::None;
        }
        return answer;
    case 2:
        // 101/2 carries a PIT size while a download awaits one, and otherwise a chunk index of the
        // device PIT.
        if (mPitDownload == PitDownload::AwaitingSize) {
            int32_t size = r.params[0];
            // Sizes must be 1 byte to 16 MiB; anything else is refused before any allocation.
            if (size <= 0 || static_cast<size_t>(size) > MAX_HOST_PIT) {
                return refuse("PIT of " + std::to_string(size) + " bytes");
            }
            if (apply) {
                mIncomingPit.assign(static_cast<size_t>(size), 0);
                mPitFill = 0;
                mPitDownload = PitDownload::AwaitingPacket;
                mPhase = Phase::PitPacket;
            }
            return answer;
        }
        if (mUpload == TableUpload::Pit) return chunk(mPit, r.params[0]);
        note("101/2 without 101/0 or 101/1");
        answer.respond = false;
        return answer;
    case 3:
        if (mPitDownload == PitDownload::AwaitingEnd) {
            // On a size mismatch the download state is reset even under a refusing fault, because
            // this reset is not guarded by apply.
            if (static_cast<size_t>(static_cast<uint32_t>(r.params[0])) != mIncomingPit.size()) {
                mPitDownload = PitDownload::None;
                return refuse("101/3 with size " + std::to_string(r.params[0]) + " after a PIT of "
                              + std::to_string(mIncomingPit.size()) + " bytes");
            }
            if (apply) {
                mPit = std::move(mIncomingPit);
                mIncomingPit.clear();
                mPitDownload = PitDownload::None;
            }
            return answer;
        }
        // 101/3 while the size or packet is still awaited also cancels the download.
        if (mPitDownload != PitDownload::None) {
            mPitDownload = PitDownload::None;
            return refuse("101/3 before the PIT arrived");
        }
        if (mUpload == TableUpload::Pit) {
            if (apply) mUpload = TableUpload::None;
            return answer;
        }
        return refuse("101/3 without a PIT transfer");
    default: break;
    }
    return refuse("unknown request " + name(r));
}

DownloadModeDevice::Answer DownloadModeDevice::chunk(const std::vector<uint8_t>& table, int32_t index)
{
    Answer answer;
    answer.respond = false;
    // Chunk i covers bytes 500*i up to 500*i + 500, so a 1200-byte table has chunks 0, 1 and 2,
    // the last holding 200 bytes. The 64-bit product keeps large indexes from wrapping.
    if (index < 0 || static_cast<uint64_t>(index) * CHUNK_SIZE >= table.size()) {
        note("chunk " + std::to_string(index) + " of a table of " + std::to_string(table.size()) + " bytes");
        return answer;
    }
    size_t from = static_cast<size_t>(index) * CHUNK_SIZE;
    size_t to = std::min(from + CHUNK_SIZE, table.size());
    answer.chunk.assign(table.begin() + static_cast<std::ptrdiff_t>(from), table.begin() + static_cast<std::ptrdiff_t>(to));
    answer.hasChunk = true;
    return answer;
}

DownloadModeDevice::Answer DownloadModeDevice::fileTransfer(const RequestRecord& r, bool apply)
{
    switch (r.subCommand) {
    case 0:
    case 5: {
        bool compressed = r.subCommand == 5;
        // Compressed parts need both the config flag and protocol version 3 or higher.
        if (compressed && (!mConfig.compressedSupport || mConfig.protocolVersion < 3)) {
            return refuse("compressed part to a device that does not take them");
        }
        // A part still open is discarded from the store even when a fault withholds the new begin,
        // since this is not guarded by apply.
        if (mPart != PartState::None) {
            note("part begun while another was open");
            abortPart();
        }
        if (apply) {
            mPart = PartState::Begun;
            mPartCompressed = compressed;
            mPartFailed = false;
            mPartStored = 0;
            try {
                // A failing beginPart does not refuse 102/0 or 102/5; the part is marked failed
                // and refused at its end.
                mStore->beginPart();
            } catch (const std::exception& e) {
                note(std::string("store: ") + e.what());
                mPartFailed = true;
            }
        }
        return {};
    }
    case 2: {
        if (mPart != PartState::Begun || mPartCompressed) return refuse("102/2 without 102/0");
        uint64_t size = static_cast<uint32_t>(r.params[0]);
        // Raw sizes must be non-zero multiples of 131072: 262144 passes, while 0 and 200000 are
        // refused.
        if (size == 0 || size % PART_GRANULE != 0) {
            return refuse("part size " + std::to_string(size) + " is not a multiple of 131072");
        }
        if (apply) {
            mPartAnnounced = size;
            mPacketsLeft = packetsFor(size);
            mPacketFill = 0;
            mPart = PartState::Receiving;
            mPhase = Phase::DataPacket;
        }
        return {};
    }
    case 6: {
        if (mPart != PartState::Begun || !mPartCompressed) return refuse("102/6 without 102/5");
        uint64_t stream = static_cast<uint32_t>(r.params[0]);
        uint64_t image = static_cast<uint32_t>(r.params[1]);
        if (stream == 0 || image == 0) {
            return refuse("compressed part of " + std::to_string(stream) + " stream bytes for "
                          + std::to_string(image) + " image bytes");
        }
        // Only params[0] and params[1] carry meaning here; nonzero later words are noted.
        for (int i = 2; i < 8; ++i) {
            if (r.params[i] != 0) note("102/6 parameter " + std::to_string(i) + " is not 0");
        }
        if (apply) {
            mPartAnnounced = stream;
            mPartImageBytes = image;
            mStreamLeft = stream;
            mPacketsLeft = packetsFor(stream);
            mPacketFill = 0;
            // The decoder gets both sizes before any packet arrives.
            mDecoder.start(stream, image);
            mPart = PartState::Receiving;
            mPhase = Phase::DataPacket;
        }
        return {};
    }
    case 3:
    case 7: return endPart(r, apply);
    default: break;
    }
    return refuse("unknown request " + name(r));
}

DownloadModeDevice::Answer DownloadModeDevice::endPart(const RequestRecord& r, bool apply)
{
    bool compressed = r.subCommand == 7;
    // The end request must match the part's kind, 102/3 for raw and 102/7 for compressed; a
    // mismatch also discards the part.
    if (mPart != PartState::Received || compressed != mPartCompressed) {
        abortPart();
        return refuse("request " + name(r) + " without a part received");
    }
    // A refusing fault on the end request discards the received part instead of committing it.
    if (!apply) {
        abortPart();
        return {};
    }
    // Words used: params[1] is the size, params[2] the binary type, params[3] the device type,
    // params[4] the partition id and params[5] the last-part flag.
    uint64_t size = static_cast<uint32_t>(r.params[1]);
    int32_t last = r.params[5];
    if (r.params[0] != 0 || r.params[6] != 0 || r.params[7] != 0) note("request " + name(r) + " with unused words set");
    if (last != 0 && last != 1) note("request " + name(r) + " with last-part flag " + std::to_string(last));

    PartitionTarget target;
    if (!findPartition(r.params[4], target)) {
        abortPart();
        return refuse("no partition " + std::to_string(r.params[4]) + " in the PIT");
    }
    if (target.binaryType != static_cast<uint32_t>(r.params[2]) || target.deviceType != static_cast<uint32_t>(r.params[3])) {
        abortPart();
        return refuse("partition " + std::to_string(target.partitionId) + " has other types than " + name(r) + " names");
    }
    // A compressed part must match the 102/6 image size and be fully decoded. A raw size must fall
    // within the last granule of the announced size: with 262144 announced, 131073 to 262144 is
    // accepted.
    if (compressed) {
        if (size != mPartImageBytes) {
            abortPart();
            return refuse("102/7 names " + std::to_string(size) + " image bytes, 102/6 named "
                          + std::to_string(mPartImageBytes));
        }
        if (!mDecoder.finished()) {
            abortPart();
            return refuse(mDecoder.failed() ? "LZ4 stream: " + mDecoder.error()
                                            : "LZ4 stream decoded to " + std::to_string(mDecoder.decodedBytes())
                                                  + " of " + std::to_string(size) + " bytes");
        }
    } else if (size == 0 || size > mPartAnnounced || mPartAnnounced - size >= PART_GRANULE) {
        abortPart();
        return refuse("102/3 names " + std::to_string(size) + " bytes, 102/2 announced "
                      + std::to_string(mPartAnnounced));
    }
    // Store failures during the transfer surface only here, as a refusal.
    if (mPartFailed) {
        abortPart();
        return refuse("part could not be stored");
    }
    try {
        // Only a flag of exactly 1 marks the last part; any other value counts as not last.
        mStore->commitPart(target, size, last == 1);
    } catch (const std::exception& e) {
        abortPart();
        return refuse(std::string("store: ") + e.what());
    }
    // On success the part closes without discardPart; mPartFailed is reset at the next begin.
    mPart = PartState::None;
    return {};
}

// Does nothing without an open part; otherwise it discards the store's pending part, noting a
// throw, and resets the part state.
void DownloadModeDevice::abortPart()
{
    if (mPart == PartState::None) return;
    try {
        mStore->discardPart();
    } catch (const std::exception& e) {
        note(std::string("store: ") + e.what());
    }
    mPart = PartState::None;
    mPartFailed = false;
}

bool DownloadModeDevice::findPartition(int32_t partitionId, PartitionTarget& target) const
{
    // A PIT shorter than its header, or whose count runs past its end, yields no partition.
    if (mPit.size() < PIT_HEADER) return false;
    int32_t count = wordAt(mPit.data() + 4);
    for (int32_t i = 0; i < count; ++i) {
        size_t at = PIT_HEADER + static_cast<size_t>(i) * PIT_ENTRY;
        if (at + PIT_ENTRY > mPit.size()) return false;
        const uint8_t* entry = mPit.data() + at;
        // The first entry with the id wins. Entry words: binary type at 0, device type at 4,
        // partition id at 8; the file name is up to 32 bytes at 68 and need not be NUL-ended.
        if (wordAt(entry + 8) != partitionId) continue;
        target.partitionId = partitionId;
        target.binaryType = static_cast<uint32_t>(wordAt(entry));
        target.deviceType = static_cast<uint32_t>(wordAt(entry + 4));
        const char* fileName = reinterpret_cast<const char*>(entry + 68);
        target.fileName.assign(fileName, strnlen(fileName, 32));
        return true;
    }
    return false;
}

// ---- IN traffic and faults ----

const DownloadModeDevice::Reply* DownloadModeDevice::faultFor(const RequestRecord& r)
{
    // Every matching fault's counter advances on each match, even after another fault has fired,
    // so occurrences count matches; the first listed fault that fires wins.
    const Reply* fired = nullptr;
    for (size_t i = 0; i < mConfig.requestFaults.size(); ++i) {
        const RequestFault& f = mConfig.requestFaults[i];
        if ((f.command != ANY && f.command != r.command) || (f.subCommand != ANY && f.subCommand != r.subCommand)) {
            continue;
        }
        ++mFaultCounts[i];
        if (fired == nullptr && (f.occurrence == 0 || f.occurrence == mFaultCounts[i])) fired = &f.reply;
    }
    return fired;
}

const DownloadModeDevice::Reply* DownloadModeDevice::packetFault(PacketFault::Packet packet, int occurrence)
{
    // The first packet fault matching kind and occurrence is used; the occurrence comes from the
    // caller's packet count.
    for (const PacketFault& f : mConfig.packetFaults) {
        if (f.packet == packet && (f.occurrence == 0 || f.occurrence == occurrence)) return &f.ack;
    }
    return nullptr;
}

void DownloadModeDevice::acknowledge(PacketFault::Packet packet, int occurrence)
{
    // Acknowledgements are 8 zero bytes unless a packet fault reshapes them.
    shapeAndQueue(Event::Kind::Ack, response(0, 0), packetFault(packet, occurrence), 0, 0);
}

void DownloadModeDevice::shapeAndQueue(Event::Kind kind, std::vector<uint8_t> bytes, const Reply* reply,
                                       int32_t command, int32_t subCommand)
{
    if (reply != nullptr) {
        // Disconnect takes precedence over silent; a silent reply drops the transfer and its
        // zero-length packets.
        if (reply->disconnect) {
            disconnect();
            return;
        }
        if (reply->silent) return;
        // Chunks are raw table bytes, so echo and value are never written into them; only length
        // applies.
        if (kind != Event::Kind::Chunk) {
            if (reply->echo) putWord(bytes, 0, *reply->echo);
            if (reply->value) putWord(bytes, 4, *reply->value);
        }
        // Cutting or zero-padding happens after the words are written.
        if (reply->length) bytes.resize(*reply->length, 0);
        // These zero-length packets are queued and recorded ahead of the transfer as separate
        // empty transfers, while emptyPackets rides on the transfer itself.
        for (int i = 0; i < reply->zeroLengthPackets; ++i) queue(Event::Kind::ZeroLengthPacket, {}, command, subCommand);
    }
    queue(kind, std::move(bytes), command, subCommand, reply != nullptr ? reply->emptyPackets : 0);
}

void DownloadModeDevice::queue(Event::Kind kind, std::vector<uint8_t> bytes, int32_t command, int32_t subCommand,
                               uint64_t emptyBefore)
{
    // Each queued transfer is recorded with its final length.
    record(kind, bytes.size(), command, subCommand);
    mIn.push_back({emptyBefore, std::move(bytes)});
}

void DownloadModeDevice::note(const std::string& error)
{
    mErrors.push_back(error);
}

void DownloadModeDevice::record(Event::Kind kind, size_t length, int32_t command, int32_t subCommand)
{
    mEvents.push_back({kind, length, command, subCommand});
}

} // namespace tavi
