#include "firmware/Tar.h"

#include <cerrno>
#include <cstring>

#include "app/TaviException.h"
#include "firmware/TarNumber.h"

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

Tar::Tar(const std::string& path)
    : mFile(std::make_unique<std::ifstream>())
{
    // Unbuffered: a listing reads one 512-byte header per member and seeks
    // past its data, so a read-ahead buffer would only copy bytes it skips.
    mFile->rdbuf()->pubsetbuf(nullptr, 0);
    errno = 0;
    mFile->open(path, std::ios::binary);
    if (!mFile->is_open()) {
        mOpenError = errno != 0 ? errno : ENOENT;
        return;
    }
    mFile->seekg(0, std::ios::end);
    std::streamoff size = mFile->tellg();
    mFile->seekg(0, std::ios::beg);
    if (!*mFile || size < 0) {
        // A directory or another file that cannot be measured.
        mOpenError = EISDIR;
        mFile->close();
        return;
    }
    mFileSize = size;
}

Tar::~Tar() = default;

bool Tar::isOpen() const
{
    if (mOpenError != 0) errno = mOpenError;
    return mOpenError == 0;
}

void Tar::seekTo(int64_t position)
{
    mFile->seekg(position, std::ios::beg);
    mPosition = position;
}

bool Tar::readHeader(char* header)
{
    std::memset(header, 0, BLOCK);
    if (mOpenError != 0 || !*mFile) return false;
    mFile->read(header, BLOCK);
    mPosition += BLOCK;
    // A short header block at the end of the file ends the archive.
    return mFile->gcount() == BLOCK;
}

void Tar::readExact(char* buffer, int64_t length)
{
    mFile->read(buffer, length);
    if (mFile->gcount() != length) {
        // The file shrank since it was measured, or the read failed.
        mFile->setstate(std::ios::failbit);
        throw TaviException(TRUNCATED);
    }
    mPosition += length;
}

bool Tar::next(TarEntry& entry)
{
    if (mPosition > mNextHeader) return false;
    if (mPosition < mNextHeader) seekTo(mNextHeader);

    char header[BLOCK];
    if (!readHeader(header)) return false;
    if (header[0] == '\0') return false;

    const int64_t size = parseTarNumber(header + SIZE_OFFSET);
    // Checked before any arithmetic: a negative size, or one that puts the
    // data past the end of the file, is a damaged archive.
    if (size < 0 || size > mFileSize - mPosition) throw TaviException(TRUNCATED);
    const int64_t padded = (size / BLOCK + (size % BLOCK != 0 ? 1 : 0)) * BLOCK;
    if (padded > mFileSize - mPosition) throw TaviException(TRUNCATED);

    entry.name = std::string(header + NAME_OFFSET, ::strnlen(header + NAME_OFFSET, BLOCK - NAME_OFFSET));
    entry.size = size;
    entry.offset = mPosition;
    mNextHeader = mPosition + padded;
    return true;
}

int32_t Tar::read(char* buffer, int32_t length)
{
    if (length <= 0 || mOpenError != 0) return 0;
    int64_t left = mNextHeader - mPosition;
    if (left <= 0) return 0;
    int64_t count = length <= left ? length : left;
    readExact(buffer, count);
    return static_cast<int32_t>(count);
}
