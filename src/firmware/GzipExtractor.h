#pragma once
#include <string>

// Decompresses a gzip file into a plain file, streaming 1 MiB blocks
// through the library's Gunzip filter and reporting progress.
class GzipExtractor {
public:
    static constexpr long long BLOCK_SIZE = 1048576;

    // Writes out from the gzip file in. Throws on an unreadable or empty
    // input, damaged gzip data or an output that cannot be written; the
    // partly written output is removed first, so that a truncated file is
    // never left where a whole package is expected.
    static void extract(const std::string& in, const std::string& out);
};
