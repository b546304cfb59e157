#include "firmware/GzipExtractor.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include <cryptopp/files.h>
#include <cryptopp/gzip.h>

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
class Gunzip : public CryptoPP::Gunzip {
public:
    Gunzip(CryptoPP::BufferedTransformation* attachment, bool repeat) : CryptoPP::Gunzip(attachment, repeat) {}

private:
    static constexpr CryptoPP::byte FHCRC = 0x02;
    static constexpr CryptoPP::byte FEXTRA = 0x04;
    static constexpr CryptoPP::byte FNAME = 0x08;
    static constexpr CryptoPP::byte FCOMMENT = 0x10;
    static constexpr CryptoPP::byte RESERVED = 0xe0;

    void ProcessPrestreamHeader() override
    {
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
    }

    Crc32 mCrc;
    uint32_t mLength = 0;
};

std::string baseName(const std::string& path)
{
    size_t pos = path.rfind('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

void decompress(std::ifstream& input, int64_t size, const std::string& in, CryptoPP::FileSink* sink)
{
    // The filter owns the sink; both are gone (and the output closed) on
    // return.
    Gunzip gunzip(sink, true);
    std::unique_ptr<char[]> block(new char[GzipExtractor::BLOCK_SIZE]);

    Log::info(FirmwareData::TAG, "Extract " + baseName(in));
    int64_t done = 0;
    int last = 0;
    while (done < size) {
        int64_t len = std::min<int64_t>(size - done, GzipExtractor::BLOCK_SIZE);
        input.read(block.get(), len);
        if (input.gcount() != len) throw TaviException("Can not read " + in + " : file ends early");
        done += len;
        gunzip.Put2(reinterpret_cast<const CryptoPP::byte*>(block.get()), static_cast<size_t>(len),
                    done == size ? -1 : 0, true);
        int percent = static_cast<int>(done * 100 / size);
        if (percent != last) Log::progress(percent, false);
        last = percent;
    }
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

    // Creates or truncates out; throws when it cannot, leaving nothing to
    // clean up.
    auto* sink = new CryptoPP::FileSink(out.c_str(), true);
    try {
        decompress(input, size, in, sink);
    } catch (...) {
        std::remove(out.c_str());
        throw;
    }
}
