#include "verify/Md5Trailer.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/filters.h>
#include <cryptopp/md5.h>

#include "firmware/BaseName.h"
#include "firmware/FirmwareData.h"
#include "log/Log.h"
#include "verify/DigestText.h"

namespace {

constexpr int DIGEST_TEXT = 32;

} // namespace

bool Md5Trailer::verify(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    // The trailer line: 32 digits, two separators, the archive's name (the
    // base name less ".md5") and a line feed.
    int64_t trailer = static_cast<int64_t>(baseName(path).size()) + 31;

    file.seekg(0, std::ios::end);
    int64_t size = file.tellg();
    file.seekg(0, std::ios::beg);
    int64_t hashed = size - trailer;

    CryptoPP::Weak::MD5 md5;
    bool complete = true;
    {
        std::unique_ptr<char[]> block(new char[BLOCK_SIZE]);
        int64_t done = 0;
        int last = 0;
        while (done < hashed) {
            int64_t chunk = std::min<int64_t>(hashed - done, BLOCK_SIZE);
            file.read(block.get(), chunk);
            // Only bytes that came from the file are hashed.
            int64_t got = file.gcount();
            md5.Update(reinterpret_cast<const CryptoPP::byte*>(block.get()), static_cast<size_t>(got));
            if (got != chunk) {
                complete = false;
                break;
            }
            done += chunk;
            int percent = static_cast<int>(done * 100 / hashed);
            if (percent != last) Log::progress(percent, false);
            last = percent;
        }
    }
    CryptoPP::byte digest[CryptoPP::Weak::MD5::DIGESTSIZE];
    md5.TruncatedFinal(digest, sizeof digest);
    std::string computed = digestText(digest, sizeof digest);

    char expected[DIGEST_TEXT + 1] = {};
    // The stream stands at the end of the hashed part (or at the start when
    // the file is no longer than its trailer).
    if (complete) file.read(expected, DIGEST_TEXT);

    if (complete && computed == expected) return true;
    if (!complete) Log::print(FirmwareData::TAG, "Can not read " + path);
    Log::print(FirmwareData::TAG, "md5 fail : " + computed);
    Log::print(FirmwareData::TAG, expected);
    return false;
}
