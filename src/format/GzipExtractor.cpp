#include "format/GzipExtractor.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include <isa-l/igzip_lib.h>

#include "base/ByteOrder.h"
#include "base/TaviException.h"
#include "format/Crc32.h"
#include "log/Reporter.h"
#include "log/LogTags.h"

namespace tavi {

namespace {

// The reasons a damaged stream is refused with (the texts the extraction
// has always given).
const char* const HEADER_ERROR = "Gunzip: header decoding error";
const char* const TAIL_ERROR = "Gunzip: tail too short";
const char* const CRC_ERROR = "Gunzip: CRC check error";
const char* const LENGTH_ERROR = "Gunzip: length check error";
const char* const UNEXPECTED_END = "Inflator: unexpected end of compressed block";
const char* const BAD_BLOCK = "Inflator: error in compressed block";
const char* const BAD_DISTANCE = "Inflator: error in bit distance";

// Writes all of data to an open file descriptor.
void writeAll(int fd, const std::string& path, const uint8_t* data, size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw TaviException("Can not write " + path + " : " + std::strerror(errno));
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
}

// A gzip stream handed over in pieces of any size, written out to a file
// descriptor as it is inflated. Each member's header is read here as RFC
// 1952 has it (reserved flag bits refused, the header's CRC-16 checked when
// it has one), its deflate data is inflated by ISA-L, which also computes
// the CRC-32 of the output, and its trailer's CRC-32 and length are checked
// here against that output.
//
// Zero bytes where a further member would start are padding, which gzip -d
// accepts after the last member (tape blocks, padded downloads): from there
// on every byte must be zero.
class GunzipStream {
public:
    // The output is written in pieces that are still in the processor's
    // cache when the kernel copies them (pieces of 1 MiB took four times the
    // system time of these).
    static constexpr size_t OUTPUT_SIZE = 131072;

    GunzipStream(int fd, const std::string& path)
        : mFd(fd), mPath(path), mInflate(std::make_unique<inflate_state>()),
          mOutput(std::make_unique<uint8_t[]>(OUTPUT_SIZE))
    {
    }

    // Takes the next length bytes of the stream.
    void put(const uint8_t* data, size_t length)
    {
        while (length > 0) {
            switch (mStage) {
            case Stage::Between:
                if (mMembers > 0 && *data == 0) {
                    mStage = Stage::Padding;
                } else {
                    startHeader();
                }
                break;
            case Stage::Padding:
                for (size_t i = 0; i < length; ++i) {
                    if (data[i] != 0) throw TaviException(HEADER_ERROR);
                }
                return;
            case Stage::Body: {
                const size_t used = inflate(data, length);
                data += used;
                length -= used;
                break;
            }
            case Stage::Trailer:
                mTrailer[mCount++] = *data++;
                --length;
                if (mCount == sizeof mTrailer) checkTrailer();
                break;
            default:
                headerByte(*data++);
                --length;
                break;
            }
        }
    }

    // The stream has ended: it must end after a whole member, or in padding.
    void finish() const
    {
        switch (mStage) {
        case Stage::Between:
        case Stage::Padding:
            return;
        case Stage::Body:
            throw TaviException(UNEXPECTED_END);
        case Stage::Trailer:
            throw TaviException(TAIL_ERROR);
        default:
            throw TaviException(HEADER_ERROR);
        }
    }

private:
    enum class Stage { Between, Fixed, ExtraLength, Extra, Name, Comment, HeaderCrc, Body, Trailer, Padding };

    static constexpr uint8_t FHCRC = 0x02;
    static constexpr uint8_t FEXTRA = 0x04;
    static constexpr uint8_t FNAME = 0x08;
    static constexpr uint8_t FCOMMENT = 0x10;
    static constexpr uint8_t RESERVED = 0xe0;
    static constexpr size_t FIXED = 10;  // magic, method, flags, time, extra flags, OS

    void startHeader()
    {
        mStage = Stage::Fixed;
        mCount = 0;
        mHeaderCrc.restart();
    }

    // Moves past the field just read (the fixed part, or an optional
    // field) to the next field the flags announce, or to the deflate data.
    void nextField(Stage done)
    {
        mCount = 0;
        mValue = 0;
        static constexpr struct {
            Stage stage;
            uint8_t flag;
        } fields[] = {{Stage::ExtraLength, FEXTRA}, {Stage::Name, FNAME}, {Stage::Comment, FCOMMENT}, {Stage::HeaderCrc, FHCRC}};
        bool past = done == Stage::Fixed;
        for (const auto& field : fields) {
            if (past && (mFlags & field.flag)) {
                mStage = field.stage;
                return;
            }
            if (field.stage == done) past = true;
        }
        startBody();
    }

    void headerByte(uint8_t b)
    {
        if (mStage != Stage::HeaderCrc) mHeaderCrc.update(&b, 1);
        switch (mStage) {
        case Stage::Fixed:
            if ((mCount == 0 && b != 0x1f) || (mCount == 1 && b != 0x8b) || (mCount == 2 && b != 8)) {
                throw TaviException(HEADER_ERROR);
            }
            if (mCount == 3) {
                if (b & RESERVED) throw TaviException(HEADER_ERROR);
                mFlags = b;
            }
            if (++mCount == FIXED) nextField(Stage::Fixed);
            return;
        case Stage::ExtraLength:
            mValue |= static_cast<uint32_t>(b) << (8 * mCount);
            if (++mCount == 2) {
                mCount = 0;
                mStage = Stage::Extra;
                if (mValue == 0) nextField(Stage::ExtraLength);
            }
            return;
        case Stage::Extra:
            if (++mCount == mValue) nextField(Stage::ExtraLength);
            return;
        case Stage::Name:
        case Stage::Comment:
            if (b == 0) nextField(mStage);
            return;
        case Stage::HeaderCrc:
            mValue |= static_cast<uint32_t>(b) << (8 * mCount);
            if (++mCount == 2) {
                if (mValue != (mHeaderCrc.value() & 0xffff)) throw TaviException(HEADER_ERROR);
                nextField(Stage::HeaderCrc);
            }
            return;
        default:
            return;
        }
    }

    void startBody()
    {
        isal_inflate_init(mInflate.get());
        mInflate->crc_flag = ISAL_GZIP_NO_HDR;
        mStage = Stage::Body;
    }

    // Inflates from data; returns how many of its bytes the member's deflate
    // data took.
    size_t inflate(const uint8_t* data, size_t length)
    {
        inflate_state& state = *mInflate;
        state.next_in = const_cast<uint8_t*>(data);
        state.avail_in = static_cast<uint32_t>(length);
        uint32_t before = state.avail_in;
        for (;;) {
            state.next_out = mOutput.get();
            state.avail_out = static_cast<uint32_t>(OUTPUT_SIZE);
            const int result = isal_inflate(&state);
            if (result == ISAL_INVALID_LOOKBACK) throw TaviException(BAD_DISTANCE);
            if (result < 0) throw TaviException(BAD_BLOCK);
            const uint32_t produced = static_cast<uint32_t>(OUTPUT_SIZE) - state.avail_out;
            writeAll(mFd, mPath, mOutput.get(), produced);
            if (state.block_state == ISAL_BLOCK_FINISH) break;
            if (state.avail_out != 0) {
                if (state.avail_in == 0) return length;  // more input needed
                if (produced == 0 && state.avail_in == before) throw TaviException(BAD_BLOCK);
            }
            before = state.avail_in;
        }
        const size_t used = length - state.avail_in;
        // The end of the deflate data: the trailer starts at the next whole
        // byte. Bytes past it that ISA-L had already taken into its bit
        // buffer are handed back to the stream from there.
        mCrc = state.crc;
        mLength = state.total_out;
        mStage = Stage::Trailer;
        mCount = 0;
        const int buffered = state.read_in_length > 0 ? state.read_in_length : 0;
        uint64_t bits = state.read_in >> (buffered % 8);
        const int taken = buffered / 8;
        uint8_t back[8];
        for (int i = 0; i < taken; ++i) {
            back[i] = static_cast<uint8_t>(bits);
            bits >>= 8;
        }
        put(back, static_cast<size_t>(taken));
        return used;
    }

    void checkTrailer()
    {
        const uint32_t crc = ByteOrder::loadLittle32(mTrailer);
        const uint32_t length = ByteOrder::loadLittle32(mTrailer + 4);
        if (crc != mCrc) throw TaviException(CRC_ERROR);
        if (length != mLength) throw TaviException(LENGTH_ERROR);
        ++mMembers;
        mStage = Stage::Between;
    }

    int mFd;
    std::string mPath;
    std::unique_ptr<inflate_state> mInflate;
    std::unique_ptr<uint8_t[]> mOutput;

    Stage mStage = Stage::Between;
    int64_t mMembers = 0;  // whole members, trailer checked
    // The header being read.
    uint8_t mFlags = 0;
    uint32_t mCount = 0;  // bytes of the current field read
    uint32_t mValue = 0;  // the extra field's length, or the header's CRC-16
    Crc32 mHeaderCrc;
    // The member's output, and its trailer.
    uint32_t mCrc = 0;
    uint32_t mLength = 0;
    uint8_t mTrailer[8] = {};
};

std::string baseName(const std::string& path)
{
    size_t pos = path.rfind('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

void decompress(std::ifstream& input, int64_t size, const std::string& in, int fd, const std::string& temporary,
                Reporter& reporter)
{
    GunzipStream gunzip(fd, temporary);
    std::unique_ptr<char[]> block(new char[GzipExtractor::BLOCK_SIZE]);

    reporter.info(FIRMWARE_SET_TAG, "Extract " + baseName(in));
    int64_t done = 0;
    int last = 0;
    while (done < size) {
        int64_t len = std::min<int64_t>(size - done, GzipExtractor::BLOCK_SIZE);
        input.read(block.get(), len);
        if (input.gcount() != len) throw TaviException("Can not read " + in + " : file ends early");
        done += len;
        gunzip.put(reinterpret_cast<const uint8_t*>(block.get()), static_cast<size_t>(len));
        int percent = static_cast<int>(done * 100 / size);
        if (percent != last) reporter.progress(percent, false);
        last = percent;
    }
    gunzip.finish();
}
// A new file next to path that no one else has opened, created through no
// link; its name is stored in name.
int createTemporary(const std::string& path, std::string& name)
{
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned int>(random()));
        name = dir + "." + base + "." + suffix + ".part";
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        if (errno != EEXIST) break;
    }
    throw TaviException("Can not write " + path + " : " + std::strerror(errno));
}

// The output name may be free, or hold a regular file or a symbolic link,
// which the finished output replaces (a link itself, never what it points
// to). Anything else there is refused, and not opened.
void checkTarget(const std::string& out)
{
    struct stat st {};
    if (::lstat(out.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        throw TaviException("Can not write " + out + " : " + std::strerror(errno));
    }
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return;
    throw TaviException("Can not write " + out + " : it exists and is not a regular file");
}

} // namespace

void GzipExtractor::extract(const std::string& in, const std::string& out, Reporter& reporter)
{
    errno = 0;
    std::ifstream input(in, std::ios::binary);
    if (!input.is_open()) {
        int error = errno != 0 ? errno : ENOENT;
        throw TaviException("Can not read " + in + " : " + std::strerror(error));
    }
    input.seekg(0, std::ios::end);
    int64_t size = input.tellg();
    input.seekg(0, std::ios::beg);
    if (!input || size <= 0) throw TaviException("Can not read " + in + " : no gzip data");

    checkTarget(out);
    // The output takes its name only once the whole stream and every
    // trailer checked out; until then it is a file of its own, and a
    // failure removes it and leaves the directory as it was.
    std::string temporary;
    const int fd = createTemporary(out, temporary);
    bool open = true;
    try {
        decompress(input, size, in, fd, temporary, reporter);
        open = false;
        if (::close(fd) != 0) throw TaviException("Can not write " + temporary + " : " + std::strerror(errno));
        if (::rename(temporary.c_str(), out.c_str()) != 0) {
            throw TaviException("Can not write " + out + " : " + std::strerror(errno));
        }
    } catch (...) {
        if (open) ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
}

} // namespace tavi
