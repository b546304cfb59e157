// The MD5 trailer check (Md5Trailer::verify) on any file name and any
// contents. Input: one byte n, then n bytes of the package's file name
// (made a valid single file name: '/' and NUL become '_'), then the file.
//
// The check passes exactly when the file is an archive followed by its
// trailer line, whatever the file is called: the file ends in a line feed;
// its last line (after the last line feed or NUL before that one) holds,
// from its first place that fits, an optional backslash, 32 hexadecimal
// digits (either case), a space, a space or '*', and a name of at least one
// byte; the digits are the MD5 of everything before that place. The model
// below finds the line its own way (forwards, over the whole file) and must
// agree.
#include <cctype>
#include <cstdint>
#include <string>

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/hex.h>
#include <cryptopp/md5.h>

#include "Console.h"
#include "FuzzSupport.h"
#include "verify/Md5Trailer.h"

using namespace tavi;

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

    const bool passed = Md5Trailer::verify(path, console());
    std::remove(path.c_str());

    const auto isHex = [](uint8_t c) { return std::isxdigit(c) != 0; };
    bool trailerMatches = false;
    const size_t n = contents.size();
    if (n > 0 && contents[n - 1] == '\n') {
        size_t begin = 0;
        for (size_t i = 0; i + 1 < n; ++i) {
            if (contents[i] == '\n' || contents[i] == 0) begin = i + 1;
        }
        // The check reads a bounded window from the end of the file; a line
        // longer than that is no trailer.
        const bool inWindow = n <= static_cast<size_t>(Md5Trailer::MAX_LINE) || n - begin < static_cast<size_t>(Md5Trailer::MAX_LINE);
        for (size_t at = begin; inWindow && at < n - 1; ++at) {
            size_t digits = at + (contents[at] == '\\' ? 1 : 0);
            if (digits + 34 >= n - 1) break;
            bool hex = true;
            for (size_t i = digits; i < digits + 32; ++i) hex = hex && isHex(contents[i]);
            if (!hex || contents[digits + 32] != ' ' || (contents[digits + 33] != ' ' && contents[digits + 33] != '*')) continue;
            std::string written(contents.begin() + static_cast<std::ptrdiff_t>(digits),
                                contents.begin() + static_cast<std::ptrdiff_t>(digits + 32));
            for (char& c : written) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            trailerMatches = written == md5Hex(contents.data(), at);
            break;
        }
    }
    FUZZ_CHECK(passed == trailerMatches, passed ? "a wrong trailer passes" : "a right trailer fails");
    return 0;
}
