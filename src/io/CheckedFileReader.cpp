/*
 * Reads byte ranges of a listed file in one of two modes. With digests, data is read span by span,
 * and a span is handed out only after its digest matches, with one checked span cached. Without
 * digests, reads go straight to the file. After bindToListing, each read also asks the file
 * whether it changed since listing. Failures are reported as a damaged, changed or unreadable
 * package.
 */
#include "io/CheckedFileReader.h"

#include <cerrno>
#include <cstring>

#include "base/TaviException.h"
#include "io/ListedFile.h"
#include "io/SpanDigests.h"

namespace tavi {

CheckedFileReader::CheckedFileReader(std::shared_ptr<const ListedFile> file, std::shared_ptr<const SpanDigests> digests)
    : mFile(std::move(file)), mDigests(std::move(digests))
{
    if (!mFile) throw TaviException("no file to read");
}

CheckedFileReader::~CheckedFileReader() = default;

const std::string& CheckedFileReader::path() const { return mFile->path(); }

int64_t CheckedFileReader::size() const { return mFile->size(); }

void CheckedFileReader::changed(const std::string& why) const
{
    if (mDigests) throw TaviException(tavi::Cause::PackageChanged, mFile->path() + " changed after it was verified");
    throw TaviException(tavi::Cause::PackageChanged, mFile->path() + " changed after it was listed" + (why.empty() ? "" : " (" + why + ")"));
}

void CheckedFileReader::bindToListing()
{
    // With digests the content is checked by span, so binding to the listing is not used and
    // mBound stays false.
    if (mDigests) return;
    mBound = true;
    checkBinding();
}

void CheckedFileReader::checkBinding() const
{
    std::string change = mFile->changeSinceListing();
    if (!change.empty()) changed(change);
}

void CheckedFileReader::read(int64_t offset, char* to, int64_t length)
{
    if (length <= 0) return;
    // The test is written as length > size - offset so that no offset + length sum is formed.
    if (offset < 0 || length > mFile->size() - offset) {
        // A range past the end may mean the file shrank since listing, so a change is reported
        // ahead of "ends early".
        if (mBound) checkBinding();
        throw TaviException(tavi::Cause::PackageDamaged, mFile->path() + " : file ends early");
    }
    if (mDigests) {
        readChecked(offset, to, length);
        return;
    }
    int64_t got = mFile->readAt(offset, to, length);
    // errno is saved before checkBinding, which may make calls that overwrite it.
    int error = errno;
    if (mBound) checkBinding();
    // A negative count is a read failure. A short but non-negative count means the file no longer
    // gives the bytes it was listed with.
    if (got != length) {
        throw TaviException(got < 0 ? tavi::Cause::PackageUnreadable : tavi::Cause::PackageChanged,
                            mFile->path() + " : " + (got < 0 ? std::strerror(error) : "file ends early"));
    }
}

void CheckedFileReader::readChecked(int64_t offset, char* to, int64_t length)
{
    // Past the bytes that were checked nothing is handed out: those bytes
    // came after the check.
    if (length > mDigests->coveredBytes() - offset) changed({});
    while (length > 0) {
        // For example, offset 2 × SPAN + 10 gives index 2 and within 10. A copy then takes at most
        // mSpanLength - 10 bytes before moving to span 3.
        int64_t index = offset / SpanDigests::SPAN;
        if (index != mSpanIndex) loadSpan(index);
        int64_t within = offset - index * SpanDigests::SPAN;
        int64_t take = mSpanLength - within < length ? mSpanLength - within : length;
        std::memcpy(to, mSpan.get() + within, static_cast<size_t>(take));
        to += take;
        offset += take;
        length -= take;
    }
}

void CheckedFileReader::loadSpan(int64_t index)
{
    if (!mSpan) mSpan = std::make_unique<char[]>(static_cast<size_t>(SpanDigests::SPAN));
    // The cache is invalidated first, so a throw part-way through leaves no index pointing at a
    // half-overwritten buffer.
    mSpanIndex = -1;
    int64_t length = mDigests->spanLength(index);
    int64_t got = mFile->readAt(index * SpanDigests::SPAN, mSpan.get(), length);
    // A read that fails is a fault of the disk, not a change of the file.
    if (got < 0) throw TaviException(tavi::Cause::PackageUnreadable, mFile->path() + " : " + std::strerror(errno));
    // A short read and a digest mismatch are both reported as a change after verification, since
    // changed throws the digest message when digests are set.
    if (got != length || !mDigests->check(index, mSpan.get(), static_cast<size_t>(length))) changed({});
    mSpanIndex = index;
    mSpanLength = length;
}

} // namespace tavi
