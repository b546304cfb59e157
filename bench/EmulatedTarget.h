#pragma once
// An in-process emulated device for the upload benchmarks: a PIT that
// names every image of a firmware set, partition stores that keep nothing
// of the images (so memory does not grow with them), and a transport that
// takes as long as a real USB link.
#include <chrono>
#include <cryptopp/crc.h>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emulator/DownloadModeDevice.h"
#include "emulator/EmulatedUsbDevice.h"
#include "emulator/PitImage.h"
#include "package/FirmwareData.h"
#include "usb/UsbDevice.h"

namespace tavi {

// A device whose PIT has one partition (ids from 1) per image of firmware.
inline DownloadModeDevice::Config benchDevice(const FirmwareData& firmware, bool compressed)
{
    std::vector<PitPartition> partitions;
    for (size_t i = 0; i < firmware.itemCount(); ++i) {
        std::string name = firmware.itemAt(i).name;
        if (firmware.itemAt(i).lz4.compressed) name.erase(name.rfind('.'));
        partitions.push_back(pitPartition(static_cast<int32_t>(i + 1), name));
    }
    DownloadModeDevice::Config config;
    config.protocolVersion = 3;
    config.compressedSupport = compressed;
    config.pit = makePit(partitions);
    return config;
}

// Keeps only the size of every image.
class DiscardingStore : public PartitionStore {
public:
    void beginPart() override {}
    void writePart(const uint8_t*, size_t) override {}
    void commitPart(const PartitionTarget& target, uint64_t size, bool lastPart) override
    {
        mIncoming += size;
        if (lastPart) {
            mSizes[target.partitionId] = mIncoming;
            mIncoming = 0;
        }
    }
    void discardPart() override {}
    void eraseAll() override { mSizes.clear(); }

    std::map<int32_t, uint64_t> mSizes;

private:
    uint64_t mIncoming = 0;
};

// Keeps the CRC-32 and size of every image. A raw part may run on past its
// size (the unused end of its last data packet), and only the commit tells
// where it ends, so the latest write is held back until the next one.
class HashingStore : public PartitionStore {
public:
    struct Image {
        uint64_t size = 0;
        uint32_t crc = 0;
    };

    HashingStore() : mHeld(new uint8_t[DownloadModeDevice::DATA_PACKET_SIZE]) {}

    void beginPart() override
    {
        mHeldLength = 0;
        mPartBytes = 0;
    }
    void writePart(const uint8_t* data, size_t length) override
    {
        flushHeld(mHeldLength);
        if (length > DownloadModeDevice::DATA_PACKET_SIZE) {
            mCrc.Update(data, length - DownloadModeDevice::DATA_PACKET_SIZE);
            mPartBytes += length - DownloadModeDevice::DATA_PACKET_SIZE;
            data += length - DownloadModeDevice::DATA_PACKET_SIZE;
            length = DownloadModeDevice::DATA_PACKET_SIZE;
        }
        std::memcpy(mHeld.get(), data, length);
        mHeldLength = length;
    }
    void commitPart(const PartitionTarget& target, uint64_t size, bool lastPart) override
    {
        if (size < mPartBytes || size - mPartBytes > mHeldLength) throw std::runtime_error("part shorter than its size");
        flushHeld(static_cast<size_t>(size - mPartBytes));
        mImageBytes += size;
        mPartBytes = 0;
        if (lastPart) {
            uint32_t crc = 0;
            mCrc.Final(reinterpret_cast<CryptoPP::byte*>(&crc));
            mImages[target.partitionId] = {mImageBytes, crc};
            mImageBytes = 0;
        }
    }
    void discardPart() override
    {
        mHeldLength = 0;
        mPartBytes = 0;
    }
    void eraseAll() override { mImages.clear(); }

    std::map<int32_t, Image> mImages;

private:
    void flushHeld(size_t length)
    {
        mCrc.Update(mHeld.get(), length);
        mPartBytes += length;
        mHeldLength = 0;
    }

    std::unique_ptr<uint8_t[]> mHeld;
    size_t mHeldLength = 0;
    uint64_t mPartBytes = 0;
    uint64_t mImageBytes = 0;
    CryptoPP::CRC32 mCrc;
};

// A transport with the pace of a USB 2.0 link: every transfer costs
// perTransfer, and OUT data costs perMiB for each MiB.
class PacedUsbDevice : public UsbDevice {
public:
    PacedUsbDevice(UsbDevice* inner, std::chrono::microseconds perTransfer, std::chrono::microseconds perMiB)
        : mInner(inner), mPerTransfer(perTransfer), mPerMiB(perMiB)
    {
    }
    int request(char* data, unsigned int length) override
    {
        pace(length);
        return mInner->request(data, length);
    }
    int write(char* data, unsigned int length, unsigned int timeout) override
    {
        pace(length);
        return mInner->write(data, length, timeout);
    }
    int read(char* data, unsigned int length, unsigned int timeout, bool allowShort) override
    {
        pace(0);
        return mInner->read(data, length, timeout, allowShort);
    }
    bool isValid() override { return mInner->isValid(); }
    bool isBrisel() override { return mInner->isBrisel(); }
    bool isSupportedZLP() override { return mInner->isSupportedZLP(); }

private:
    void pace(unsigned int length)
    {
        std::this_thread::sleep_for(mPerTransfer + mPerMiB * length / 1048576);
    }

    std::unique_ptr<UsbDevice> mInner;
    std::chrono::microseconds mPerTransfer;
    std::chrono::microseconds mPerMiB;
};

} // namespace tavi
