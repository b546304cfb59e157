// tavi-gadget: serves one emulated device over a FunctionFS function, for
// the system tests that run the real tavi4 on a real Linux USB stack. The
// product string, vendor and product IDs are the configfs gadget's; this
// program only serves the function.
//
//   tavi-gadget --ffs DIR --store DIR [device options]
//       the download-mode device model; every image it is sent ends up in
//       DIR/partition-<id>.bin. Device options:
//         --version N          protocol version it reports (default 3)
//         --compressed         it takes LZ4 block streams
//         --brisel             a Brisel device (no zero-length packets)
//         --pit FILE           its PIT (default: the model's own)
//         --model NAME         model name in its device information
//         --serial TEXT        serial number in its "DVIF" answer
//         --fail C/S[#N]=CODE  refuse the N-th request C/S (S may be *)
//                              with echo -1 and CODE
//         --vanish-after N     stop answering once it took N OUT bytes
//         --trace FILE         one line per request, model error, close,
//                              and "vanished", and at each close request
//                              a "timing" line: the device's own time
//                              since the last one
//         --reads FILE         the length of every read of the bulk OUT
//                              endpoint, one a line (0: a zero-length packet)
//
//   tavi-gadget --ffs DIR --sink FILE --bytes N [--read-size S] [--ack-every A]
//       takes N bytes from the host, in reads of S bytes (default 1 MiB),
//       writes them to FILE and answers "DONE": the counterpart of the bare
//       usbfs writer that the upload is measured against. With --ack-every
//       it also answers 8 bytes after every A bytes taken, as the device
//       model acknowledges each data packet.
#include "FfsFunction.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "ModelServer.h"
#include "emulator/DownloadModeDevice.h"
#include "emulator/FilePartitionStore.h"

using namespace tavi;

namespace {

[[noreturn]] void usage(const std::string& why = "")
{
    if (!why.empty()) std::fprintf(stderr, "tavi-gadget: %s\n", why.c_str());
    std::fprintf(stderr,
                 "usage: tavi-gadget --ffs DIR --store DIR [--version N] [--compressed] [--brisel]\n"
                 "                   [--pit FILE] [--model NAME] [--serial TEXT] [--fail C/S[#N]=CODE]...\n"
                 "                   [--vanish-after N] [--trace FILE] [--reads FILE]\n"
                 "       tavi-gadget --ffs DIR --sink FILE --bytes N [--read-size S] [--ack-every A]\n");
    std::exit(2);
}

void onUnbind()
{
    // The gadget was taken off its UDC: the device is gone for the host.
    std::_Exit(0);
}

int runSink(FfsFunction& ffs, const std::string& path, long long total, size_t readSize, long long ackEvery)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        std::perror(path.c_str());
        return 1;
    }
    std::vector<char> buf(readSize);
    // The sink keeps what it reads the way the emulated device keeps an
    // image: written to the file beside the transfers.
    BackgroundWriter writer;
    long long got = 0;
    long long sinceAck = 0;
    while (got < total) {
        size_t want = static_cast<size_t>(std::min<long long>(static_cast<long long>(readSize), total - got));
        ssize_t n = ffs.readOut(buf.data(), want);
        if (n < 0) {
            std::perror("sink read");
            return 1;
        }
        try {
            writer.write(fd, reinterpret_cast<const uint8_t*>(buf.data()), static_cast<size_t>(n));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "sink %s\n", e.what());
            return 1;
        }
        got += n;
        sinceAck += n;
        if (ackEvery > 0 && sinceAck >= ackEvery) {
            sinceAck -= ackEvery;
            static const char ack[8] = {0};
            if (!ffs.writeIn(ack, sizeof ack)) {
                std::fprintf(stderr, "sink: acknowledgement not taken\n");
                return 1;
            }
        }
    }
    try {
        writer.drain();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sink %s\n", e.what());
        return 1;
    }
    ::close(fd);
    return ffs.writeIn("DONE", 4) ? 0 : 1;
}

// C/S[#N]=CODE
DownloadModeDevice::RequestFault parseFault(const std::string& text)
{
    DownloadModeDevice::RequestFault fault;
    size_t slash = text.find('/');
    size_t equals = text.find('=');
    if (slash == std::string::npos || equals == std::string::npos || equals < slash) usage("bad --fail " + text);
    size_t hash = text.find('#', slash);
    fault.command = std::atoi(text.substr(0, slash).c_str());
    std::string sub = text.substr(slash + 1, std::min(hash, equals) - slash - 1);
    fault.subCommand = sub == "*" ? DownloadModeDevice::ANY : std::atoi(sub.c_str());
    if (hash != std::string::npos && hash < equals)
        fault.occurrence = std::atoi(text.substr(hash + 1, equals - hash - 1).c_str());
    fault.reply = DownloadModeDevice::Reply::error(std::atoi(text.substr(equals + 1).c_str()));
    return fault;
}

std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) usage("cannot read " + path);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

int main(int argc, char** argv)
{
    std::string ffsDir, sinkPath, storeDir, trace, reads;
    long long bytes = -1;
    size_t readSize = 1 << 20;
    long long ackEvery = 0;
    DownloadModeDevice::Config config;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(a + " needs a value");
            return argv[++i];
        };
        if (a == "--ffs") ffsDir = value();
        else if (a == "--sink") sinkPath = value();
        else if (a == "--bytes") bytes = std::atoll(value().c_str());
        else if (a == "--read-size") readSize = static_cast<size_t>(std::atoll(value().c_str()));
        else if (a == "--ack-every") ackEvery = std::atoll(value().c_str());
        else if (a == "--store") storeDir = value();
        else if (a == "--trace") trace = value();
        else if (a == "--reads") reads = value();
        else if (a == "--version") config.protocolVersion = std::atoi(value().c_str());
        else if (a == "--compressed") config.compressedSupport = true;
        else if (a == "--brisel") config.brisel = true;
        else if (a == "--pit") config.pit = readFile(value());
        else if (a == "--model") config.model = value();
        else if (a == "--serial") config.serial = value();
        else if (a == "--fail") config.requestFaults.push_back(parseFault(value()));
        else if (a == "--vanish-after") config.disconnectAfterOutBytes = std::strtoull(value().c_str(), nullptr, 10);
        else usage("unknown option " + a);
    }
    if (ffsDir.empty()) usage("--ffs is needed");
    if (sinkPath.empty() == storeDir.empty()) usage("give either --store or --sink");
    if (!sinkPath.empty() && (bytes < 0 || readSize == 0)) usage("--sink needs --bytes");

    try {
        FfsFunction ffs(ffsDir);
        ffs.startEvents(onUnbind);
        if (!sinkPath.empty()) {
            int status = runSink(ffs, sinkPath, bytes, readSize, ackEvery);
            if (status != 0) return status;
        } else {
            DownloadModeDevice device(config, std::make_shared<FilePartitionStore>(storeDir, FilePartitionStore::Writes::Background));
            ModelServer server(ffs, device, trace);
            if (!reads.empty()) server.logReads(reads);
            server.run();
        }
        // Ending the process would close the function and pull the device
        // off the bus while the host may still be reading the answer: stay
        // until the gadget is unbound or the program is stopped.
        for (;;) ::pause();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tavi-gadget: %s\n", e.what());
        return 1;
    }
}
