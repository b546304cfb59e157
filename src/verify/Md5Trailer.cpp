#include "verify/Md5Trailer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/filters.h>
#include <cryptopp/md5.h>

#include "io/ListedFile.h"
#include "io/SpanDigests.h"
#include "log/Log.h"
#include "log/LogTags.h"
#include "verify/DigestText.h"

namespace {

constexpr int DIGEST_TEXT = 32;
// Whole blocks are handed to the span digests as they are, not copied.
static_assert(Md5Trailer::BLOCK_SIZE == SpanDigests::SPAN);

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string lowercase(std::string text)
{
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

bool mismatch(const std::string& computed, const std::string& expected)
{
    Log::print(FIRMWARE_SET_TAG, "md5 fail : " + computed);
    Log::print(FIRMWARE_SET_TAG, expected);
    return false;
}

} // namespace

Md5Trailer::Line Md5Trailer::findLine(const char* tail, int64_t tailLength, int64_t tailOffset)
{
    Line line;
    if (tailLength <= 0 || tail[tailLength - 1] != '\n') return line;
    const int64_t end = tailLength - 1;  // the line feed
    // A name holds neither a line feed nor a NUL, and a tar archive ends in
    // zero blocks: the line begins after the last of either.
    int64_t begin = end;
    while (begin > 0 && tail[begin - 1] != '\n' && tail[begin - 1] != '\0') --begin;
    // A line that fills the whole window without a start is not a trailer,
    // unless the window is the whole file.
    if (begin == 0 && tailOffset > 0) return line;
    // The first place from there on where a trailer line starts: an
    // archive that ends in printable bytes leaves them before the line.
    for (int64_t at = begin; at < end; ++at) {
        int64_t digits = at + (tail[at] == '\\' ? 1 : 0);
        // 32 digits, two separators and a name of at least one byte.
        if (digits + DIGEST_TEXT + 2 >= end) break;
        if (!std::all_of(tail + digits, tail + digits + DIGEST_TEXT, isHexDigit)) continue;
        const char first = tail[digits + DIGEST_TEXT];
        const char second = tail[digits + DIGEST_TEXT + 1];
        if (first != ' ' || (second != ' ' && second != '*')) continue;
        line.found = true;
        line.start = tailOffset + at;
        line.digest.assign(tail + digits, DIGEST_TEXT);
        return line;
    }
    return line;
}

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
    const int64_t size = file.size();
    // Why the file could not be read whole, if it could not: a read error,
    // or a file cut short while it was read.
    const auto readFailure = [](int64_t got) { return std::string(got < 0 ? std::strerror(errno) : "file ends early"); };
    const auto cannotRead = [&](const std::string& why) {
        // A file that could not be read is no mismatch: the digest of part
        // of it would only mislead.
        Log::print(FIRMWARE_SET_TAG, "Can not read " + file.path() + " : " + why);
        return false;
    };

    // The trailer line first, from the last bytes of the file.
    Line line;
    {
        const int64_t tailLength = std::min<int64_t>(size, MAX_LINE);
        std::unique_ptr<char[]> tail(new char[static_cast<size_t>(std::max<int64_t>(tailLength, 1))]);
        const int64_t got = file.readAt(size - tailLength, tail.get(), tailLength);
        if (got != tailLength) return cannotRead(readFailure(got));
        line = findLine(tail.get(), tailLength, size - tailLength);
    }
    if (!line.found) {
        Log::print(FIRMWARE_SET_TAG, file.path() + " : no MD5 line at the end of the package: is the file complete?");
    }
    // Everything before the line is the archive; with no line, the whole
    // file is hashed, as `md5sum` would hash it.
    const int64_t hashed = line.found ? line.start : size;

    CryptoPP::Weak::MD5 md5;
    {
        std::unique_ptr<char[]> block(new char[BLOCK_SIZE]);
        int64_t done = 0;
        int last = 0;
        while (done < hashed) {
            int64_t chunk = std::min<int64_t>(hashed - done, BLOCK_SIZE);
            int64_t got = file.readAt(done, block.get(), chunk);
            if (got != chunk) return cannotRead(readFailure(got));
            md5.Update(reinterpret_cast<const CryptoPP::byte*>(block.get()), static_cast<size_t>(chunk));
            if (digests) digests->append(block, static_cast<size_t>(chunk));
            done += chunk;
            int percent = static_cast<int>(done * 100 / hashed);
            if (percent != last) Log::progress(percent, false);
            last = percent;
        }
        // The trailer line is recorded too, so that every byte of the file
        // is covered.
        const int64_t rest = size - hashed;
        if (rest > 0) {
            std::unique_ptr<char[]> tail(new char[static_cast<size_t>(rest)]);
            int64_t got = file.readAt(hashed, tail.get(), rest);
            if (got != rest) return cannotRead(readFailure(got));
            if (digests) digests->append(tail.get(), static_cast<size_t>(rest));
        }
    }
    CryptoPP::byte digest[CryptoPP::Weak::MD5::DIGESTSIZE];
    md5.TruncatedFinal(digest, sizeof digest);
    const std::string computed = digestText(digest, sizeof digest);

    if (line.found && computed == lowercase(line.digest)) {
        if (digests) digests->finish();
        return true;
    }
    mismatch(computed, line.digest);
    if (line.found) {
        Log::print(FIRMWARE_SET_TAG, file.path() + " : the package's MD5 is " + computed + ", its trailer says "
                                          + line.digest + ": the file is damaged or incomplete");
    }
    return false;
}
