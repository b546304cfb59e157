#include "verify/Md5Trailer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "io/ListedFile.h"
#include "io/SpanDigests.h"
#include "io/SpanReader.h"
#include "log/Reporter.h"
#include "log/LogTags.h"
#include "verify/DigestText.h"

namespace tavi {

namespace {

constexpr int DIGEST_TEXT = 32;
// The file is read in the span digests' spans: progress is reported after
// each block.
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

// The MD5 of no bytes, as `md5sum` prints it for an empty input.
const std::string EMPTY_DIGEST = "d41d8cd98f00b204e9800998ecf8427e";

// OpenSSL's MD5 (its assembly block function), taken from a library context
// of this program's own with the default provider loaded: a system-wide
// configuration that allows only FIPS algorithms does not take it away.
// Null if it cannot be had; the reason is then in *why.
const EVP_MD* md5Method(std::string* why)
{
    static std::string failure;
    static EVP_MD* method = [] {
        OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
        if (context && OSSL_PROVIDER_load(context, "default")) {
            if (EVP_MD* md = EVP_MD_fetch(context, "MD5", nullptr)) return md;
        }
        const unsigned long code = ERR_get_error();
        char text[256] = "unknown reason";
        if (code != 0) ERR_error_string_n(code, text, sizeof text);
        failure = text;
        ERR_clear_error();
        OSSL_LIB_CTX_free(context);
        return static_cast<EVP_MD*>(nullptr);
    }();
    if (!method && why) *why = failure;
    return method;
}

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

bool mismatch(const std::string& computed, const std::string& expected, Reporter& reporter)
{
    reporter.print(FIRMWARE_SET_TAG, "md5 fail : " + computed);
    reporter.print(FIRMWARE_SET_TAG, expected);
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

bool Md5Trailer::verify(const std::string& path, Reporter& reporter)
{
    std::string reason;
    std::shared_ptr<const ListedFile> file = ListedFile::open(path, reason);
    if (!file) {
        // Nothing can be hashed: the digest of no bytes against no text.
        return mismatch(EMPTY_DIGEST, "", reporter);
    }
    return verify(*file, nullptr, reporter);
}

bool Md5Trailer::verify(const ListedFile& file, SpanDigests* digests, Reporter& reporter)
{
    return check(file, digests, reporter).ok();
}

tavi::Status Md5Trailer::check(const ListedFile& file, SpanDigests* digests, Reporter& reporter)
{
    const int64_t size = file.size();
    // Why the file's last bytes could not be read, if they could not: a
    // read error, or a file cut short.
    const auto readFailure = [](int64_t got) { return std::string(got < 0 ? std::strerror(errno) : "file ends early"); };
    const auto cannotRead = [&](const std::string& why) {
        // A file that could not be read is no mismatch: the digest of part
        // of it would only mislead.
        const std::string detail = "Can not read " + file.path() + " : " + why;
        reporter.print(FIRMWARE_SET_TAG, detail);
        return tavi::fail(tavi::Cause::PackageUnreadable, detail);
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
        reporter.print(FIRMWARE_SET_TAG, file.path() + " : no MD5 line at the end of the package: is the file complete?");
    }
    // Everything before the line is the archive; with no line, the whole
    // file is hashed, as `md5sum` would hash it.
    const int64_t hashed = line.found ? line.start : size;

    std::string why;
    const EVP_MD* method = md5Method(&why);
    DigestContext md5(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!method || !md5 || !EVP_DigestInit_ex(md5.get(), method, nullptr)) {
        const std::string detail = "Can not check " + file.path() + " : no MD5 (" + why + ")";
        reporter.print(FIRMWARE_SET_TAG, detail);
        return tavi::fail(tavi::Cause::HostIoError, detail);
    }
    {
        // The whole file is read, the trailer line too, so that the span
        // digests cover every byte of it; the archive part is hashed.
        SpanReader reader(file, size, digests);
        int64_t done = 0;
        int last = 0;
        for (SpanReader::Span span = reader.next(); span.length > 0; span = reader.next()) {
            const int64_t start = done;
            done += static_cast<int64_t>(span.length);
            if (start >= hashed) continue;
            const int64_t upTo = std::min(done, hashed);
            EVP_DigestUpdate(md5.get(), span.data, static_cast<size_t>(upTo - start));
            int percent = static_cast<int>(upTo * 100 / hashed);
            if (percent != last) reporter.progress(percent, false);
            last = percent;
        }
        if (done != size) return cannotRead(reader.failure());
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    EVP_DigestFinal_ex(md5.get(), digest, &digestLength);
    const std::string computed = digestText(digest, digestLength);

    if (line.found && computed == lowercase(line.digest)) {
        if (digests) digests->finish();
        return {};
    }
    mismatch(computed, line.digest, reporter);
    if (!line.found) {
        return tavi::fail(tavi::Cause::PackageDamaged,
                          file.path() + " : no MD5 line at the end of the package: is the file complete?");
    }
    const std::string detail = file.path() + " : the package's MD5 is " + computed + ", its trailer says " + line.digest
        + ": the file is damaged or incomplete";
    reporter.print(FIRMWARE_SET_TAG, detail);
    return tavi::fail(tavi::Cause::PackageDamaged, detail);
}

} // namespace tavi
