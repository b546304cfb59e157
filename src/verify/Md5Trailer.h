#pragma once
#include <cstdint>
#include <string>

#include "base/Expected.h"
#include "base/Sizes.h"

namespace tavi {

class ListedFile;
class Reporter;
class SpanDigests;

// Checks the MD5 trailer of a *.tar.md5 package: the archive followed by
// one line as `md5sum` writes it, its MD5 digest in hexadecimal, two
// separator bytes and a name. The line is found by its content, at the end
// of the file, so a package keeps its check whatever it is renamed to.
class Md5Trailer {
public:
    static constexpr long long BLOCK_SIZE = Sizes::READ_SPAN;

    // Where the trailer line of a file sits, found from the file's last
    // bytes: the line is the last one, it ends in a line feed, and it
    // starts with 32 hexadecimal digits (either case; `md5sum` puts a
    // backslash before them when it escapes the name) and one of the two
    // separators `md5sum` writes ("  " for text, " *" for binary).
    struct Line {
        bool found = false;
        int64_t start = 0;   // the first byte of the line: the end of the archive
        std::string digest;  // the 32 digits as written
    };
    static Line findLine(const char* tail, int64_t tailLength, int64_t tailOffset);
    // Bytes from the end of a file that hold any trailer line.
    static constexpr int64_t MAX_LINE = 4096 + 64;

    // True when the digest of the archive part equals the trailer's 32
    // digits (for a front end that embeds the library: the listing uses the
    // overload below, on the file it holds open). On a mismatch reports "md5 fail : " with the computed digest,
    // then the trailer's digits, then a line that says which is which.
    static bool verify(const std::string& path, Reporter& reporter);
    // The same on a file opened for the listing. With digests, every byte of
    // the file read by the check, trailer included, is recorded in them.
    static bool verify(const ListedFile& file, SpanDigests* digests, Reporter& reporter);
    // The same, with why it failed: package_damaged (a digest that differs,
    // no trailer line) or package_unreadable (a read that failed), and the
    // detail. Reports the same lines as verify.
    static tavi::Status check(const ListedFile& file, SpanDigests* digests, Reporter& reporter);
};

} // namespace tavi
