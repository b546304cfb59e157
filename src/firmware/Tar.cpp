#include "firmware/Tar.h"

#include <cerrno>
#include <cstring>

#include "app/TaviException.h"
#include "firmware/TarNumber.h"

const std::string Tar::TAG = "Tar";

namespace {

constexpr int64_t BLOCK = 512;
// Extended headers and long names are a few hundred bytes; anything this
// large is not a header we could use.
constexpr int64_t EXTENDED_HEADER_LIMIT = 1048576;

const char TRUNCATED[] = "Truncated tar archive";

// Header block layout.
constexpr size_t NAME_OFFSET = 0;
constexpr size_t NAME_LENGTH = 100;
constexpr size_t SIZE_OFFSET = 124;
constexpr size_t TYPE_OFFSET = 156;
constexpr size_t MAGIC_OFFSET = 257;
constexpr size_t PREFIX_OFFSET = 345;
constexpr size_t PREFIX_LENGTH = 155;

std::string fieldText(const char* field, size_t length)
{
    return std::string(field, ::strnlen(field, length));
}

// Applies the records of a pax extended header ("<len> <key>=<value>\n")
// that this reader uses: path and size. A malformed record ends the scan.
void applyPaxRecords(const std::string& data, std::string& path, int64_t& size)
{
    size_t pos = 0;
    while (pos < data.size()) {
        size_t space = data.find(' ', pos);
        if (space == std::string::npos || space == pos || space - pos > 18) return;
        uint64_t length = 0;
        for (size_t i = pos; i < space; ++i) {
            if (data[i] < '0' || data[i] > '9') return;
            length = length * 10 + static_cast<uint64_t>(data[i] - '0');
        }
        if (length <= space - pos + 1 || length > data.size() - pos) return;
        size_t end = pos + static_cast<size_t>(length);
        if (data[end - 1] != '\n') return;
        std::string record = data.substr(space + 1, end - 1 - (space + 1));
        size_t equals = record.find('=');
        if (equals != std::string::npos) {
            std::string key = record.substr(0, equals);
            std::string value = record.substr(equals + 1);
            if (key == "path") {
                path = value;
            } else if (key == "size") {
                int64_t parsed = 0;
                bool valid = !value.empty() && value.size() <= 18;
                for (char c : value) {
                    if (c < '0' || c > '9') valid = false;
                    else parsed = parsed * 10 + (c - '0');
                }
                if (valid) size = parsed;
            }
        }
        pos = end;
    }
}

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

std::string Tar::readSmallMember(int64_t size)
{
    if (size > EXTENDED_HEADER_LIMIT) throw TaviException("Unsupported tar extended header");
    std::string data(static_cast<size_t>(size), '\0');
    readExact(data.data(), size);
    return data;
}

bool Tar::next(TarEntry& entry)
{
    std::string extendedName;
    int64_t extendedSize = -1;

    for (;;) {
        if (mPosition > mNextHeader) return false;
        if (mPosition < mNextHeader) seekTo(mNextHeader);

        char header[BLOCK];
        if (!readHeader(header)) return false;
        if (header[0] == '\0') return false;

        int64_t size = extendedSize >= 0 ? extendedSize : parseTarNumber(header + SIZE_OFFSET);
        // Checked before any arithmetic: a negative size, or one that puts
        // the data past the end of the file, is a damaged archive.
        if (size < 0 || size > mFileSize - mPosition) throw TaviException(TRUNCATED);
        int64_t padded = (size / BLOCK + (size % BLOCK != 0 ? 1 : 0)) * BLOCK;
        if (padded > mFileSize - mPosition) throw TaviException(TRUNCATED);
        mNextHeader = mPosition + padded;

        char type = header[TYPE_OFFSET];
        if (type == 'x' || type == 'L') {
            // Applies to the member whose header follows.
            std::string data = readSmallMember(size);
            if (type == 'x') {
                applyPaxRecords(data, extendedName, extendedSize);
            } else {
                extendedName = data.substr(0, data.find('\0'));
            }
            continue;
        }
        if (type == 'g' || type == 'K') {
            // Global pax defaults and long link names: nothing we use.
            continue;
        }

        std::string name = fieldText(header + NAME_OFFSET, NAME_LENGTH);
        bool posix = std::memcmp(header + MAGIC_OFFSET, "ustar\0", 6) == 0;
        if (posix && header[PREFIX_OFFSET] != '\0') {
            name = fieldText(header + PREFIX_OFFSET, PREFIX_LENGTH) + "/" + name;
        }
        if (!extendedName.empty()) name = extendedName;

        entry.name = name;
        entry.size = size;
        entry.offset = mPosition;
        return true;
    }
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
