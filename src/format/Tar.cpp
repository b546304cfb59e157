#include "format/Tar.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/Sizes.h"
#include "base/TaviException.h"
#include "format/TarNumber.h"
#include "io/CheckedFileReader.h"
#include "io/ListedFile.h"
#include "io/SpanDigests.h"

namespace tavi {

const std::string Tar::TAG = "Tar";

namespace {

constexpr int64_t BLOCK = 512;

const char TRUNCATED[] = "Truncated tar archive";

// The two header fields this reader uses. Every other field (type flag,
// ustar prefix, checksum) is ignored, exactly as the signature check reads
// the archive: both see the same members with the same bytes, so nothing
// in an unsigned member can change what a signed one is.
constexpr size_t NAME_OFFSET = 0;
constexpr size_t SIZE_OFFSET = 124;

} // namespace

Tar::Tar(std::shared_ptr<const ListedFile> file, std::shared_ptr<const SpanDigests> digests, SpanDigests* record)
    : mRecord(record)
{
    if (!file) return;
    mFileSize = file->size();
    mReader = std::make_unique<CheckedFileReader>(std::move(file), std::move(digests));
}

Tar::~Tar() = default;

void Tar::readAt(char* to, int64_t count)
{
    mReader->read(mPosition, to, count);
    if (mRecord != nullptr) mRecord->append(to, static_cast<size_t>(count));
    mPosition += count;
}

void Tar::passTo(int64_t end)
{
    if (mRecord == nullptr || end <= mPosition) {
        if (end > mPosition) mPosition = end;
        return;
    }
    if (!mPassBuffer) mPassBuffer.reset(new char[Sizes::READ_SPAN]);
    while (mPosition < end) readAt(mPassBuffer.get(), std::min<int64_t>(end - mPosition, Sizes::READ_SPAN));
}

bool Tar::ended()
{
    passTo(mFileSize);
    return false;
}

bool Tar::readHeader(char* header)
{
    std::memset(header, 0, BLOCK);
    // A short header block at the end of the file ends the archive.
    if (!mReader || mFileSize - mPosition < BLOCK) return false;
    readAt(header, BLOCK);
    return true;
}

bool Tar::next(TarEntry& entry)
{
    if (!mReader || mPosition > mNextHeader) return false;
    passTo(mNextHeader);

    char header[BLOCK];
    if (!readHeader(header)) return ended();
    if (header[0] == '\0') return ended();

    const int64_t size = parseTarNumber(header + SIZE_OFFSET);
    // Checked before any arithmetic: a negative size, or one that puts the
    // data past the end of the file, is a damaged archive.
    if (size < 0 || size > mFileSize - mPosition) throw TaviException(tavi::Cause::PackageDamaged, TRUNCATED);
    const int64_t padded = (size / BLOCK + (size % BLOCK != 0 ? 1 : 0)) * BLOCK;
    if (padded > mFileSize - mPosition) throw TaviException(tavi::Cause::PackageDamaged, TRUNCATED);

    entry.name = std::string(header + NAME_OFFSET, ::strnlen(header + NAME_OFFSET, BLOCK - NAME_OFFSET));
    entry.size = size;
    entry.offset = mPosition;
    mNextHeader = mPosition + padded;
    return true;
}

int32_t Tar::read(char* buffer, int32_t length)
{
    if (length <= 0 || !mReader) return 0;
    int64_t left = mNextHeader - mPosition;
    if (left <= 0) return 0;
    int64_t count = length <= left ? length : left;
    readAt(buffer, count);
    return static_cast<int32_t>(count);
}

} // namespace tavi
