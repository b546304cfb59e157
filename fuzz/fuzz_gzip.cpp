// Gzip extraction (GzipExtractor, behind the listing of a .gz package) on
// any bytes. Checked against zlib's own gzip decoder:
// - when extraction succeeds, the output file holds exactly what zlib
//   decodes from the input (every member of a multi-member file), and zlib
//   finds the input whole and valid, with nothing but zero bytes after the
//   last member (padding, which gzip -d takes too);
// - when zlib finds a valid gzip file, extraction succeeds;
// - when extraction fails, it fails with an exception the package reader
//   catches, the file already at the output name is as it was, and no
//   temporary file is left behind.
#include <cstdint>
#include <dirent.h>
#include <exception>
#include <string>
#include <vector>
#include <zlib.h>

#include "Console.h"
#include "FuzzSupport.h"
#include "format/GzipExtractor.h"

using namespace tavi;

namespace {

using Bytes = std::vector<uint8_t>;

// zlib's decoding of a gzip file of one or more members; false when the
// file is not exactly such a sequence.
bool zlibGunzip(const uint8_t* data, size_t size, Bytes& out)
{
    if (size == 0) return false;
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) std::abort();
    z.next_in = const_cast<Bytes::value_type*>(data);
    z.avail_in = static_cast<uInt>(size);
    uint8_t chunk[65536];
    bool ok = true;
    for (;;) {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        int result = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), chunk, chunk + (sizeof chunk - z.avail_out));
        if (result == Z_STREAM_END) {
            if (z.avail_in == 0) break;
            bool padding = true;
            for (uInt i = 0; i < z.avail_in && padding; ++i) padding = z.next_in[i] == 0;
            if (padding) break;
            inflateReset(&z);  // the next member
            continue;
        }
        if (result != Z_OK) {
            ok = false;  // damaged data, or the input ends inside a member
            break;
        }
        if (z.avail_in == 0 && z.avail_out != 0) {
            ok = false;
            break;
        }
    }
    inflateEnd(&z);
    return ok;
}

// True when the scratch folder holds a temporary file of the extraction.
bool leftovers()
{
    DIR* dir = ::opendir(fuzz::scratchFile("").c_str());
    if (dir == nullptr) std::abort();
    bool found = false;
    while (dirent* entry = ::readdir(dir)) found = found || std::string(entry->d_name).rfind(".package.tar.", 0) == 0;
    ::closedir(dir);
    return found;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string in = fuzz::writeFile(fuzz::scratchFile("package.tar.gz"), data, size);
    const std::string out = fuzz::scratchFile("package.tar");
    const Bytes earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
    fuzz::writeFile(out, earlier.data(), earlier.size());

    bool extracted = true;
    std::string reason;
    try {
        GzipExtractor::extract(in, out, console());
    } catch (const std::exception& e) {
        extracted = false;
        reason = e.what();
    }

    Bytes expected;
    const bool valid = zlibGunzip(data, size, expected);
    FUZZ_CHECK(!leftovers(), "a temporary file of the extraction is left behind");
    if (!extracted) {
        FUZZ_CHECK(fuzz::readFile(out) == earlier, "a failed extraction changed the file at the output name");
        FUZZ_CHECK(!valid, "a valid gzip file is refused: " + reason);
        return 0;
    }
    FUZZ_CHECK(valid, "extraction accepts what zlib refuses");
    FUZZ_CHECK(fuzz::readFile(out) == expected, "extracted bytes differ from zlib's");
    return 0;
}
