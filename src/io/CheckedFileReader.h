#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace tavi {

class ListedFile;
class SpanDigests;

// Reads byte ranges of a listed file for the listing and the transfer, and
// hands out only bytes that are what the firmware set was built from:
//
// - A file whose bytes were checked (MD5 trailer, signed manifest) has the
//   keyed digests of its spans. Every span a read touches is read whole and
//   checked against its digest before any byte of it is handed out.
// - A file nothing checked (a raw image) is bound to the file that was
//   listed: after every read its size and modification time, and the file
//   its path names, must still be those of the listing (bindToListing).
//
// Either failure throws a TaviException naming the file and saying that it
// changed; so does a read the file cannot satisfy.
class CheckedFileReader {
public:
    CheckedFileReader(std::shared_ptr<const ListedFile> file, std::shared_ptr<const SpanDigests> digests);
    ~CheckedFileReader();
    CheckedFileReader(const CheckedFileReader&) = delete;
    CheckedFileReader& operator=(const CheckedFileReader&) = delete;

    // Makes the binding checks of a file without digests run after every
    // read, and once now.
    void bindToListing();

    // Exactly length bytes at offset into to, or throws.
    void read(int64_t offset, char* to, int64_t length);

    const std::string& path() const;
    int64_t size() const;
    bool verified() const { return mDigests != nullptr; }

private:
    void readChecked(int64_t offset, char* to, int64_t length);
    void loadSpan(int64_t index);
    void checkBinding() const;
    [[noreturn]] void changed(const std::string& why) const;

    std::shared_ptr<const ListedFile> mFile;
    std::shared_ptr<const SpanDigests> mDigests;
    bool mBound = false;
    // The last span read and checked.
    std::unique_ptr<char[]> mSpan;
    int64_t mSpanIndex = -1;
    int64_t mSpanLength = 0;
};

} // namespace tavi
