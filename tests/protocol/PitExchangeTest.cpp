/*
 * Tests the PIT exchange in a full download: sending a PIT with 101/0, 101/2, a PIT packet and
 * 101/3, then reading the device's PIT back with 101/1 and 500-byte 101/2 chunks. These tests also
 * cover the optional erase before that read and the optional comparison against a home validation
 * PIT. PITs are built with makePit, and the tests check that the header is 28 bytes and each entry
 * 132 bytes. Harness::download runs the whole session. The tests then check the console lines by
 * position, the request names, which are command/sub-command strings, and the device's events.
 * Most failures must end with a specific line and must stop any later PIT request.
 */
#include "protocol/EngineHarness.h"

#include <cstring>

#include "emulator/PitImage.h"
#include "protocol/RequestCommand.h"
#include "support/Console.h"

using namespace tavi;

namespace {

using Lines = std::vector<std::string>;
using Names = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

// A PIT of entryCount entries followed by filler up to size bytes.
Bytes pitOfSize(size_t size, int entryCount = 9)
{
    std::vector<PitPartition> parts;
    for (int i = 0; i < entryCount; ++i) parts.push_back(pitPartition(i + 1, "part" + std::to_string(i) + ".img"));
    Bytes pit = makePit(parts);
    // resize also truncates, so a size below 28 + 132 * entryCount cuts the table short;
    // pitOfSize(1000) with nine entries lacks the 1216 bytes the count needs.
    pit.resize(size, 0xa5);
    return pit;
}

Config withPit(Bytes pit, Config config = {})
{
    config.pit = std::move(pit);
    return config;
}

// Empty when first was never sent, because find then returns end().
Names requestsFrom(const Harness& h, const std::string& first)
{
    Names all = h.requests();
    auto it = std::find(all.begin(), all.end(), first);
    return Names(it, all.end());
}

// The chunk sizes the device sent, in order.
std::vector<size_t> chunkSizes(const DownloadModeDevice& device)
{
    std::vector<size_t> sizes;
    for (const auto& e : device.events()) {
        if (e.kind == Kind::Chunk) sizes.push_back(e.length);
    }
    return sizes;
}

TEST(PitExchange, NothingToSendPutsNothingOnTheWire)
{
    Harness h;
    // With no PIT in the firmware set, the step succeeds without touching the device.
    EXPECT_TRUE(h.step(&DownloadEngine::sendPitInfo));
    EXPECT_TRUE(h.lines.empty());
    EXPECT_TRUE(h.device.events().empty());
}

TEST(PitExchange, SendsThePitFromInsideAPackageFile)
{
    TempDir dir;
    // 30 entries take 28 + 30 * 132 = 3988 bytes, so 12 bytes of filler bring the PIT to 4000.
    Bytes pit = pitOfSize(4000, 30);
    // The PIT sits between distinct fill bytes, so reading at the wrong offset or length would
    // send the wrong content.
    Bytes file(10240 + pit.size() + 700, 0x22);
    std::fill_n(file.begin(), 10240, 0x11);
    std::copy(pit.begin(), pit.end(), file.begin() + 10240);

    Harness h;
    FirmwareData::Parts set;
    set.pitPath = dir.file("package.tar", file);
    set.pitOffset = 10240;
    set.pit.assign(pit.begin(), pit.end());
    h.useSet(set);
    ASSERT_EQ(h.firmware.pitSize(), 4000);
    EXPECT_TRUE(h.download());
    // The first two lines belong to the connection and are not checked here.
    EXPECT_EQ(Lines(h.lines.begin() + 2, h.lines.begin() + 4), (Lines{"Set Partition", "Receive PIT Info"}));

    Names sent = requestsFrom(h, "101/0");
    EXPECT_EQ(Names(sent.begin(), sent.begin() + 4), (Names{"101/0", "101/2", "101/3", "101/1"}));
    const auto& r = h.device.requests();
    // Requests 0 to 3 precede the PIT send, with 101/0 at index 3, so 101/2 and 101/3 are at 4 and
    // 5.
    EXPECT_EQ(r[4].params[0], 4000);  // 101/2 with the size
    EXPECT_EQ(r[5].params[0], 4000);  // 101/3 with the size
    // One 4000-byte write between them, acknowledged.
    std::vector<Kind> kinds;
    for (const auto& e : h.device.events()) {
        if (e.kind == Kind::PitPacket) {
            EXPECT_EQ(e.length, 4000u);
        }
        kinds.push_back(e.kind);
    }
    auto packet = std::find(kinds.begin(), kinds.end(), Kind::PitPacket);
    ASSERT_NE(packet, kinds.end());
    EXPECT_EQ(*(packet + 1), Kind::Ack);
    // The device took the PIT and reports it back.
    EXPECT_EQ(h.device.pit(), pit);
    // Reading the PIT back after sending it gives the 30 entries just written.
    EXPECT_EQ(h.engine->devicePit().count, 30);
    EXPECT_TRUE(h.device.errors().empty());
}

// Both PITs are read when the firmware set is listed: what the files hold
// later (rewritten, or gone) changes nothing that is sent or compared.
TEST(PitExchange, PitsAreTheCopiesReadWhenListed)
{
    TempDir dir;
    const Bytes listed = makePit({pitPartition(1, "boot.img"), pitPartition(2, "system.img")});
    const Bytes later = makePit({pitPartition(1, "boot.img"), pitPartition(3, "other.img")});
    struct Case {
        const char* what;
        std::function<void(const std::string&)> change;
    };
    const std::vector<Case> cases = {
        {"rewritten", [&](const std::string& path) { dir.file(path.substr(dir.path.size() + 1), later); }},
        {"removed", [](const std::string& path) { std::filesystem::remove(path); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h(withPit(listed));
        const std::string toSend = dir.file("send.pit", listed);
        const std::string reference = dir.file("reference.pit", listed);
        captureLines([&] {
            ASSERT_TRUE(h.listing.setPitFile(toSend, console()));
            ASSERT_TRUE(h.listing.setHomeValidationPit(reference, console()));
        });
        h.finishListing();
        // Both files are changed after the listing; the download must still use the bytes read at
        // listing time.
        c.change(toSend);
        c.change(reference);
        EXPECT_TRUE(h.download()) << testing::PrintToString(h.lines);
        EXPECT_EQ(h.device.pit(), listed);
        EXPECT_NE(std::find(h.lines.begin(), h.lines.end(), "Partition is same."), h.lines.end());
    }
}

TEST(PitExchange, SendFailures)
{
    TempDir dir;
    const std::string path = dir.file("device.pit", pitOfSize(600));
    struct Case {
        const char* name;
        Config config;
        Lines tail;
    };
    // The PIT packet goes unacknowledged; sendPitData prints nothing, so only the final failure
    // line appears.
    Config lostAck;
    lostAck.packetFaults = {{DownloadModeDevice::PacketFault::Packet::Pit, 1, [] { Reply r; r.silent = true; return r; }()}};
    const std::vector<Case> cases = {
        {"101/0 refused", withFaults({{commandId(RequestCommand::Pit), 0, 1, Reply::error(-1)}}), {"Set Partition", "Fail request receive -1", "Fail send PIT info"}},
        {"size refused", withFaults({{commandId(RequestCommand::Pit), 2, 1, Reply::error(-2)}}), {"Set Partition", "Fail request receive -2", "Fail send PIT info"}},
        {"acknowledgement lost", lostAck, {"Set Partition", "Fail send PIT info"}},
        {"end refused", withFaults({{commandId(RequestCommand::Pit), 3, 1, Reply::error(-3)}}), {"Set Partition", "Fail request receive -3", "Fail send PIT info"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(c.config);
        captureLines([&] { ASSERT_TRUE(h.listing.setPitFile(path, console())); });
        h.finishListing();
        EXPECT_FALSE(h.download());
        EXPECT_EQ(Lines(h.lines.end() - static_cast<std::ptrdiff_t>(c.tail.size()), h.lines.end()), c.tail);
        // Every send failure stops the session before the device PIT is asked for.
        EXPECT_EQ(h.count("101/1"), 0u);
    }
}

TEST(PitExchange, DevicePitArrivesInChunksOfFiveHundredBytes)
{
    Bytes pit = pitOfSize(1234);
    Harness h(withPit(pit));
    EXPECT_TRUE(h.download());
    // 1234 bytes need three chunks, and 103/0 and 103/1 follow the 101/3 that ends the read.
    EXPECT_EQ(requestsFrom(h, "101/1"), (Names{"101/1", "101/2", "101/2", "101/2", "101/3", "103/0", "103/1"}));
    const auto& r = h.device.requests();
    // Index 3 holds 101/1, so the chunk requests are 4 to 6, and each one carries its chunk index
    // 0, 1 or 2.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r[4 + static_cast<size_t>(i)].params[0], i);
    EXPECT_EQ(chunkSizes(h.device), (std::vector<size_t>{500, 500, 234}));
    ASSERT_EQ(h.engine->devicePit().count, 9);
    // The entries kept by the engine match the PIT bytes that follow the 28-byte header.
    EXPECT_EQ(std::memcmp(h.engine->devicePit().entries.data(), pit.data() + 28, 9 * 132), 0);
}

TEST(PitExchange, DevicePitSizeLimit)
{
    Harness largest(withPit(pitOfSize(1048576)));
    EXPECT_TRUE(largest.download());
    // 1048576 bytes need 2097 full 500-byte chunks plus one of 76 bytes, 2098 requests in all.
    EXPECT_EQ(largest.count("101/2"), 2098u);
    EXPECT_EQ(largest.engine->devicePit().count, 9);

    Harness larger(withPit(pitOfSize(1048577)));
    // One byte over the limit is refused from the size alone, before any chunk is requested.
    EXPECT_FALSE(larger.download());
    EXPECT_EQ(Lines(larger.lines.end() - 3, larger.lines.end()),
              (Lines{"Receive PIT Info", "fail receive pit info size 1048577", "Fail receive PIT info"}));
    EXPECT_EQ(larger.count("101/2"), 0u);
}

TEST(PitExchange, BrokenDevicePitTransfersFailWithTheReason)
{
    const Bytes pit = pitOfSize(1234);
    struct Case {
        const char* name;
        Config config;
        Lines tail;
    };
    Config cut = withPit(pit);
    Config probeConfig = withPit(pit);
    {
        // The device vanishes while the second chunk is asked for.
        Harness probe(probeConfig);
        probe.download();
        size_t before = 0;
        int chunkRequests = 0;
        for (const auto& e : probe.device.events()) {
            if (e.kind == Kind::Handshake || e.kind == Kind::Request) {
                if (e.kind == Kind::Request && e.command == commandId(RequestCommand::Pit) && e.subCommand == 2 && ++chunkRequests == 2) break;
                before += e.length;
            }
        }
        cut.disconnectAfterOutBytes = before + 10;
    }
    Reply shortChunk;
    shortChunk.length = 200;
    Reply longChunk;
    longChunk.length = 600;
    // Judging by the expected lines, a transfer stops at the first bad chunk and validates only
    // what came before it. A first chunk too long leaves nothing, and a bad second chunk leaves
    // the first 500 bytes.
    const std::vector<Case> cases = {
        {"no PIT at all", withPit({}), {"Invalid PIT : 0 bytes hold no header", "Fail receive PIT info"}},
        {"short chunk", withFaults({{commandId(RequestCommand::Pit), 2, 2, shortChunk}}, withPit(pit)),
         {"Invalid PIT : 9 entries need 1216 bytes, only 500 given", "Fail receive PIT info"}},
        {"chunk longer than asked for", withFaults({{commandId(RequestCommand::Pit), 2, 1, longChunk}}, withPit(pit)),
         {"Invalid PIT : 0 bytes hold no header", "Fail receive PIT info"}},
        {"chunk request fails", cut,
         {"Fail request write", "Invalid PIT : 9 entries need 1216 bytes, only 500 given", "Fail receive PIT info"}},
        {"PIT cut short of its count", withPit(pitOfSize(1000)),
         {"Invalid PIT : 9 entries need 1216 bytes, only 1000 given", "Fail receive PIT info"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(c.config);
        EXPECT_FALSE(h.download());
        EXPECT_EQ(Lines(h.lines.end() - static_cast<std::ptrdiff_t>(c.tail.size()), h.lines.end()), c.tail);
        // No failed receive reaches 101/3.
        EXPECT_EQ(h.count("101/3"), 0u);
    }
}

TEST(PitExchange, EraseComesFirstAndOnlyWhenAsked)
{
    Harness plain;
    EXPECT_TRUE(plain.download());
    // Without setNandErase, 100/7 is never sent.
    EXPECT_EQ(plain.count("100/7"), 0u);
    EXPECT_EQ(plain.device.erases(), 0);

    Harness h;
    h.listing.setNandErase(true);
    h.finishListing();
    EXPECT_TRUE(h.download());
    EXPECT_EQ(Lines(h.lines.begin() + 2, h.lines.begin() + 4), (Lines{"Erase...", "Receive PIT Info"}));
    // The erase request comes right before the PIT read.
    EXPECT_EQ(requestsFrom(h, "100/7")[1], "101/1");
    EXPECT_EQ(h.count("100/7"), 1u);
    EXPECT_EQ(h.device.erases(), 1);

    Harness refused(withFaults({{commandId(RequestCommand::Connection), 7, 1, Reply::error(-3)}}));
    refused.listing.setNandErase(true);
    refused.finishListing();
    EXPECT_FALSE(refused.download());
    // Unlike the part-end message, the erase failure prints "FAIL!(Erase)" with no space, and the
    // PIT read is then skipped.
    EXPECT_EQ(Lines(refused.lines.begin() + 2, refused.lines.end()),
              (Lines{"Erase...", "Fail request receive -3", "FAIL!(Erase)", "Fail receive PIT info"}));
    EXPECT_EQ(refused.count("101/1"), 0u);
}

TEST(PitExchange, HomeValidation)
{
    TempDir dir;
    const Bytes pit = makePit({pitPartition(1, "boot.img"), pitPartition(2, "system.img")});

    Bytes sameButWordFive = pit;
    // Changes byte 20 of the first entry, its fifth 32-bit word; the comparison ignores that word,
    // so the PITs still count as the same.
    sameButWordFive[28 + 20] = 0x77;
    Harness same(withPit(pit));
    ASSERT_TRUE(same.listing.setHomeValidationPit(dir.file("same.pit", sameButWordFive), console()));
    same.finishListing();
    EXPECT_TRUE(same.download());
    EXPECT_EQ(Lines(same.lines.begin() + 2, same.lines.begin() + 5),
              (Lines{"Receive PIT Info", "Partition is same.", "success getpit"}));
    // Validation happens before 101/3, which still ends the read once.
    EXPECT_EQ(same.count("101/3"), 1u);

    Bytes different = makePit({pitPartition(1, "boot.img"), pitPartition(3, "system.img")});
    Harness h(withPit(pit));
    ASSERT_TRUE(h.listing.setHomeValidationPit(dir.file("other.pit", different), console()));
    h.finishListing();
    // The second entry differs in its first field, so the download fails and the connection is
    // closed.
    EXPECT_FALSE(h.download());
    EXPECT_EQ(Lines(h.lines.begin() + 2, h.lines.end()),
              (Lines{"Receive PIT Info", "Partition is not same. Please check your binaries.", "Close Connection",
                     "Fail receive PIT info"}));
    // A 292-byte PIT fits in one chunk; on a mismatch the session goes straight to 103/0 and 103/1
    // without 101/3.
    EXPECT_EQ(requestsFrom(h, "101/1"), (Names{"101/1", "101/2", "103/0", "103/1"}));
    EXPECT_TRUE(h.device.closed());

    // A validation file too short for its own count is not the same.
    Bytes cut(different.begin(), different.end() - 1);
    // One byte short of 292, the file fails PIT parsing and is then reported as not the same.
    Harness shortFile(withPit(pit));
    ASSERT_TRUE(shortFile.listing.setHomeValidationPit(dir.file("cut.pit", cut), console()));
    shortFile.finishListing();
    EXPECT_FALSE(shortFile.download());
    EXPECT_EQ(Lines(shortFile.lines.begin() + 3, shortFile.lines.begin() + 5),
              (Lines{"Invalid PIT : 2 entries need 292 bytes, only 291 given",
                     "Partition is not same. Please check your binaries."}));

}

TEST(PitExchange, EndOfTransferFailureStillSaysSuccessGetpit)
{
    // Even when 101/3 is refused, the PIT is already received, so "success getpit" is printed
    // before the final failure.
    Harness h(withFaults({{commandId(RequestCommand::Pit), 3, 1, Reply::error(-1)}}));
    EXPECT_FALSE(h.download());
    EXPECT_EQ(Lines(h.lines.end() - 3, h.lines.end()),
              (Lines{"Fail request receive -1", "success getpit", "Fail receive PIT info"}));
}

} // namespace
