#pragma once
#include <string>

namespace tavi {

class Reporter;

// Decompresses a gzip file into a plain file, streaming 1 MiB blocks
// through ISA-L's inflate and reporting progress to the reporter it is
// given.
class GzipExtractor {
public:
    static constexpr long long BLOCK_SIZE = 1048576;

    // Writes out from the gzip file in (every member; zero padding after
    // the last one is accepted as gzip -d accepts it). The output is
    // written to a new file next to out and renamed over out only once the
    // data and every trailer checked out, so a failure leaves out as it
    // was. A regular file or a symbolic link at out is replaced (the link
    // itself, never what it points to); a folder, FIFO, socket or device
    // node there is refused without being opened. Throws on an unreadable
    // or empty input, damaged gzip data, such an output name or an output
    // that cannot be written.
    static void extract(const std::string& in, const std::string& out, Reporter& reporter);
};

} // namespace tavi
