#pragma once
#include <string>

class ListedFile;
class SpanDigests;

// Checks the MD5 trailer of a *.tar.md5 package: the archive followed by
// one line holding its MD5 digest in lowercase hexadecimal and its name.
// The line's length follows from the package's own file name.
class Md5Trailer {
public:
    static constexpr long long BLOCK_SIZE = 1048576;

    // True when the digest of the archive part equals the trailer's 32
    // digits. On a mismatch prints "md5 fail : " with the computed digest,
    // then the trailer's text.
    static bool verify(const std::string& path);
    // The same on a file opened for the listing. With digests, every byte of
    // the file read by the check, trailer included, is recorded in them.
    static bool verify(const ListedFile& file, SpanDigests* digests);
};
