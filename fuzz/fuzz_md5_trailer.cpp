// The MD5 trailer check (FirmwareData::verifyMD5) on any file name and any
// contents. Input: one byte n, then n bytes of the package's file name
// (made a valid single file name: '/' and NUL become '_'), then the file.
//
// The check passes exactly when the file is an archive followed by its
// trailer line: with L the length of the name after its last '/' or '\',
// the first S - (L + 31) bytes are hashed and the next 32 bytes must be
// their lowercase MD5 in hexadecimal. A file no longer than its trailer
// compares the MD5 of nothing with its first 32 bytes.
#include <cstdint>
#include <string>

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/hex.h>
#include <cryptopp/md5.h>

#include "FuzzSupport.h"
#include "firmware/FirmwareData.h"

namespace {

std::string md5Hex(const uint8_t* data, size_t size)
{
    CryptoPP::Weak::MD5 md5;
    CryptoPP::byte digest[CryptoPP::Weak::MD5::DIGESTSIZE];
    md5.CalculateDigest(digest, data, size);
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (CryptoPP::byte b : digest) {
        text += hex[b >> 4];
        text += hex[b & 15];
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Reader in(data, size);
    std::string name = in.text(200);
    for (char& c : name) {
        if (c == '/' || c == '\0') c = '_';
    }
    if (name.empty() || name == "." || name == "..") name = "x.tar.md5";
    const std::vector<uint8_t> contents = in.rest();
    const std::string path = fuzz::writeFile(fuzz::scratchFile(name), contents);

    FirmwareData firmware;
    const bool passed = firmware.verifyMD5(path);
    std::remove(path.c_str());

    const size_t cut = name.find_last_of("/\\");
    const int64_t baseLength = static_cast<int64_t>(cut == std::string::npos ? name.size() : name.size() - cut - 1);
    const int64_t fileSize = static_cast<int64_t>(contents.size());
    const int64_t hashed = fileSize - (baseLength + 31);
    const size_t digestAt = hashed > 0 ? static_cast<size_t>(hashed) : 0;
    const std::string digest = md5Hex(contents.data(), digestAt);
    const bool trailerMatches = contents.size() >= digestAt + 32
        && std::string(contents.begin() + static_cast<std::ptrdiff_t>(digestAt),
                       contents.begin() + static_cast<std::ptrdiff_t>(digestAt + 32))
            == digest;
    FUZZ_CHECK(passed == trailerMatches, passed ? "a wrong trailer passes" : "a right trailer fails");
    return 0;
}
