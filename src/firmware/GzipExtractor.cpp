#include "firmware/GzipExtractor.h"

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

#include <cryptopp/gzip.h>
#include <cryptopp/simple.h>

#include "app/TaviException.h"
#include "firmware/Crc32.h"
#include "firmware/FirmwareData.h"
#include "log/Log.h"

namespace {

// The library's Gunzip with a faster CRC-32 of the output (its own CRC
// routine took about a third of the extraction time) and the member header
// read as RFC 1952 has it: the library's reading lets reserved flag bits
// through and refuses a header with its CRC-16 (FHCRC), which it takes for
// an obsolete "continued" flag. Inflation and the trailer's layout are the
// library's.
//
// Zero bytes where a further member would start are padding, which gzip -d
// accepts after the last member (tape blocks, padded downloads): they end
// the stream with TrailingZeros, and the caller checks that nothing but
// zeros follows.
class Gunzip : public CryptoPP::Gunzip {
public:
    // Thrown where a member would start after at least one whole member,
    // and the first byte there is zero.
    struct TrailingZeros {
        int64_t offset;  // of the first zero byte in the input
    };

    Gunzip(CryptoPP::BufferedTransformation* attachment, bool repeat) : CryptoPP::Gunzip(attachment, repeat) {}

    size_t Put2(const CryptoPP::byte* data, size_t length, int messageEnd, bool blocking) override
    {
        mPut += static_cast<int64_t>(length);
        return CryptoPP::Gunzip::Put2(data, length, messageEnd, blocking);
    }

private:
    static constexpr CryptoPP::byte FHCRC = 0x02;
    static constexpr CryptoPP::byte FEXTRA = 0x04;
    static constexpr CryptoPP::byte FNAME = 0x08;
    static constexpr CryptoPP::byte FCOMMENT = 0x10;
    static constexpr CryptoPP::byte RESERVED = 0xe0;

    void ProcessPrestreamHeader() override
    {
        CryptoPP::byte first = 0;
        if (mMembers > 0 && m_inQueue.Peek(first) == 1 && first == 0) {
            throw TrailingZeros{mPut - static_cast<int64_t>(m_inQueue.CurrentSize())};
        }
        Crc32 headerCrc;
        auto next = [this, &headerCrc]() {
            CryptoPP::byte b = 0;
            if (!m_inQueue.Get(b)) throw HeaderErr();
            headerCrc.update(&b, 1);
            return b;
        };
        // Magic, method (deflate), flags, then time, extra flags and OS.
        CryptoPP::byte fixed[10];
        for (CryptoPP::byte& b : fixed) b = next();
        if (fixed[0] != 0x1f || fixed[1] != 0x8b || fixed[2] != 8) throw HeaderErr();
        const CryptoPP::byte flags = fixed[3];
        if (flags & RESERVED) throw HeaderErr();
        if (flags & FEXTRA) {
            unsigned int length = next();
            length |= static_cast<unsigned int>(next()) << 8;
            while (length-- > 0) next();
        }
        if (flags & FNAME) {
            while (next() != 0) {
            }
        }
        if (flags & FCOMMENT) {
            while (next() != 0) {
            }
        }
        if (flags & FHCRC) {
            CryptoPP::word16 stored = 0;
            if (m_inQueue.GetWord16(stored, CryptoPP::LITTLE_ENDIAN_ORDER) != 2) throw HeaderErr();
            if (stored != (headerCrc.value() & 0xffff)) throw HeaderErr();
        }
        mCrc.restart();
        mLength = 0;
    }

    void ProcessDecompressedData(const CryptoPP::byte* data, size_t length) override
    {
        AttachedTransformation()->Put(data, length);
        mCrc.update(data, length);
        mLength += static_cast<uint32_t>(length);
    }

    void ProcessPoststreamTail() override
    {
        CryptoPP::word32 crc = 0;
        CryptoPP::word32 length = 0;
        if (m_inQueue.GetWord32(crc, CryptoPP::LITTLE_ENDIAN_ORDER) != 4) throw TailErr();
        if (crc != mCrc.value()) throw CrcErr();
        if (m_inQueue.GetWord32(length, CryptoPP::LITTLE_ENDIAN_ORDER) != 4) throw TailErr();
        if (length != mLength) throw LengthErr();
        ++mMembers;
    }

    Crc32 mCrc;
    uint32_t mLength = 0;
    int mMembers = 0;    // whole members, trailer checked
    int64_t mPut = 0;    // input bytes handed to the filter
};

// Writes what the filter puts out to an open file descriptor.
class DescriptorSink : public CryptoPP::Bufferless<CryptoPP::Sink> {
public:
    DescriptorSink(int fd, const std::string& path) : mFd(fd), mPath(path) {}

    size_t Put2(const CryptoPP::byte* data, size_t length, int, bool) override
    {
        while (length > 0) {
            const ssize_t n = ::write(mFd, data, length);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw TaviException("Can not write " + mPath + " : " + std::strerror(errno));
            }
            data += n;
            length -= static_cast<size_t>(n);
        }
        return 0;
    }

private:
    int mFd;
    std::string mPath;
};

std::string baseName(const std::string& path)
{
    size_t pos = path.rfind('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

// True when the input holds nothing but zero bytes from offset on.
bool zerosFrom(std::ifstream& input, int64_t offset, char* block)
{
    input.clear();
    input.seekg(offset, std::ios::beg);
    while (input) {
        input.read(block, GzipExtractor::BLOCK_SIZE);
        const std::streamsize got = input.gcount();
        for (std::streamsize i = 0; i < got; ++i) {
            if (block[i] != 0) return false;
        }
    }
    return input.eof();
}

void decompress(std::ifstream& input, int64_t size, const std::string& in, int fd, const std::string& temporary)
{
    // The filter owns the sink.
    Gunzip gunzip(new DescriptorSink(fd, temporary), true);
    std::unique_ptr<char[]> block(new char[GzipExtractor::BLOCK_SIZE]);

    Log::info(FirmwareData::TAG, "Extract " + baseName(in));
    int64_t done = 0;
    int last = 0;
    while (done < size) {
        int64_t len = std::min<int64_t>(size - done, GzipExtractor::BLOCK_SIZE);
        input.read(block.get(), len);
        if (input.gcount() != len) throw TaviException("Can not read " + in + " : file ends early");
        done += len;
        try {
            gunzip.Put2(reinterpret_cast<const CryptoPP::byte*>(block.get()), static_cast<size_t>(len),
                        done == size ? -1 : 0, true);
        } catch (const Gunzip::TrailingZeros& padding) {
            // Every member is out and checked; what follows must be zeros.
            if (!zerosFrom(input, padding.offset, block.get())) throw CryptoPP::Gunzip::HeaderErr();
            done = size;
        }
        int percent = static_cast<int>(done * 100 / size);
        if (percent != last) Log::progress(percent, false);
        last = percent;
    }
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

void GzipExtractor::extract(const std::string& in, const std::string& out)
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
        decompress(input, size, in, fd, temporary);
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
