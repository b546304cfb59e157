#include "verify/Md5Trailer.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/filters.h>
#include <cryptopp/md5.h>

#include "firmware/BaseName.h"
#include "firmware/FirmwareData.h"
#include "firmware/ListedFile.h"
#include "log/Log.h"
#include "verify/DigestText.h"
#include "verify/SpanDigests.h"

namespace {

constexpr int DIGEST_TEXT = 32;
// Whole blocks are handed to the span digests as they are, not copied.
static_assert(Md5Trailer::BLOCK_SIZE == SpanDigests::SPAN);

bool mismatch(const std::string& computed, const char* expected)
{
    Log::print(FirmwareData::TAG, "md5 fail : " + computed);
    Log::print(FirmwareData::TAG, expected);
    return false;
}

} // namespace

bool Md5Trailer::verify(const std::string& path)
{
    std::string reason;
    std::shared_ptr<const ListedFile> file = ListedFile::open(path, reason);
    if (!file) {
        // Nothing can be hashed: the digest of no bytes against no text.
        CryptoPP::byte digest[CryptoPP::Weak::MD5::DIGESTSIZE];
        CryptoPP::Weak::MD5().Final(digest);
        return mismatch(digestText(digest, sizeof digest), "");
    }
    return verify(*file, nullptr);
}

bool Md5Trailer::verify(const ListedFile& file, SpanDigests* digests)
{
    // The trailer line: 32 digits, two separators, the archive's name (the
    // base name less ".md5") and a line feed.
    const int64_t trailer = static_cast<int64_t>(baseName(file.path()).size()) + 31;
    const int64_t size = file.size();
    const int64_t hashed = size - trailer;

    CryptoPP::Weak::MD5 md5;
    // Why the file could not be read whole, if it could not: a read error,
    // or a file cut short while it was hashed.
    const auto readFailure = [](int64_t got) { return std::string(got < 0 ? std::strerror(errno) : "file ends early"); };
    std::string failure;
    char expected[DIGEST_TEXT + 1] = {};
    {
        std::unique_ptr<char[]> block(new char[BLOCK_SIZE]);
        int64_t done = 0;
        int last = 0;
        while (done < hashed) {
            int64_t chunk = std::min<int64_t>(hashed - done, BLOCK_SIZE);
            int64_t got = file.readAt(done, block.get(), chunk);
            if (got != chunk) {
                failure = readFailure(got);
                break;
            }
            md5.Update(reinterpret_cast<const CryptoPP::byte*>(block.get()), static_cast<size_t>(chunk));
            if (digests) digests->append(block, static_cast<size_t>(chunk));
            done += chunk;
            int percent = static_cast<int>(done * 100 / hashed);
            if (percent != last) Log::progress(percent, false);
            last = percent;
        }
        // The trailer follows the hashed part (or the file is no longer than
        // its trailer, and its first bytes are taken). The rest of the file
        // is recorded too, so that every byte of it is covered.
        if (failure.empty()) {
            int64_t at = hashed > 0 ? hashed : 0;
            int64_t rest = size - at;
            std::unique_ptr<char[]> tail(new char[static_cast<size_t>(rest > 0 ? rest : 1)]);
            int64_t got = rest > 0 ? file.readAt(at, tail.get(), rest) : 0;
            if (got != rest) {
                failure = readFailure(got);
            } else {
                std::memcpy(expected, tail.get(), static_cast<size_t>(std::min<int64_t>(rest, DIGEST_TEXT)));
                if (digests) digests->append(tail.get(), static_cast<size_t>(rest));
            }
        }
    }
    // A file that could not be read is no mismatch: the digest of part of
    // it would only mislead.
    if (!failure.empty()) {
        Log::print(FirmwareData::TAG, "Can not read " + file.path() + " : " + failure);
        return false;
    }
    CryptoPP::byte digest[CryptoPP::Weak::MD5::DIGESTSIZE];
    md5.TruncatedFinal(digest, sizeof digest);
    std::string computed = digestText(digest, sizeof digest);

    if (computed == expected) {
        if (digests) digests->finish();
        return true;
    }
    return mismatch(computed, expected);
}
