#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "format/TarEntry.h"

namespace tavi {

class CheckedFileReader;
class ListedFile;
class SpanDigests;

// Reads a tar archive header by header, moving forward only. Member data
// is never copied out: next() reports where it is, read() reads some of it.
// Only the name field and the size field of a header are read: every
// header block is a member, whatever its type flag (pax extended headers
// and GNU long-name records included).
class Tar {
public:
    static const std::string TAG;

    // Reads a file opened for the listing (none: an archive with no
    // members); with digests, every byte read is
    // checked against them (a file changed since its check throws). With
    // record, every byte of the file is read in order, the padding, the
    // members passed over and what follows the end of the archive included,
    // and appended to record as it is read: the digests a check records this
    // way cover exactly the bytes it walked.
    Tar(std::shared_ptr<const ListedFile> file, std::shared_ptr<const SpanDigests> digests,
        SpanDigests* record = nullptr);
    ~Tar();
    Tar(const Tar&) = delete;
    Tar& operator=(const Tar&) = delete;

    // Fills entry with the next member; false at the end of the archive.
    // Throws TaviException "Truncated tar archive" when a member's data
    // would run past the end of the file. A file that gives fewer bytes
    // than it holds throws a TaviException.
    bool next(TarEntry& entry);

    // Reads up to length bytes of the current member's data (bounded by
    // the end of its padded data); returns the count. Throws TaviException
    // a TaviException when the file gives fewer bytes than that.
    int32_t read(char* buffer, int32_t length);

private:
    bool readHeader(char* header);
    // Reads count bytes at the position into to, recording them.
    void readAt(char* to, int64_t count);
    // Moves the position forward to end: with a record, by reading through.
    void passTo(int64_t end);
    // The end of the archive: with a record, the rest of the file is read.
    bool ended();

    std::unique_ptr<CheckedFileReader> mReader;
    int64_t mPosition = 0;
    int64_t mNextHeader = 0;
    int64_t mFileSize = 0;
    SpanDigests* mRecord = nullptr;
    std::unique_ptr<char[]> mPassBuffer;
};

} // namespace tavi
