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

// The library's Gunzip with a faster CRC-32 of the output: its own CRC
// routine took about a third of the extraction time. Header parsing,
// inflation and the trailer's layout are the library's.
class Gunzip : public CryptoPP::Gunzip {
public:
    Gunzip(CryptoPP::BufferedTransformation* attachment, bool repeat) : CryptoPP::Gunzip(attachment, repeat) {}

private:
    void ProcessPrestreamHeader() override
    {
        CryptoPP::Gunzip::ProcessPrestreamHeader();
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
