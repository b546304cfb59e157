// The listing's tar walk on any bytes (FirmwareBuilder::addAP on a listing that
// takes the package as it stands): the listing of a package into images,
// its PIT member and its download list. Whatever the archive holds, the
// listing either fails (false, or "Truncated tar archive") or describes
// only bytes that are in the file:
// - every image and the PIT lie wholly inside the archive, after their own
//   header block, in member order and without overlapping;
// - an LZ4 image has an accepted frame header inside its member;
// - the announced total is the sum of the image sizes (content sizes for
//   LZ4 images), and never overflows;
// - the download list holds lines, without line feeds or NULs.
#include <cstdint>
#include <string>

#include "Console.h"
#include "FuzzSupport.h"
#include "base/TaviException.h"
#include "UncheckedListing.h"
#include "package/FirmwareBuilder.h"
#include "package/FirmwareData.h"
#include "package/FirmwareRun.h"

using namespace tavi;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzz::writeFile(fuzz::scratchFile("package.tar"), data, size);
    const int64_t fileSize = static_cast<int64_t>(size);

    FirmwareBuilder listing = fuzz::uncheckedSet();
    // A damaged archive is refused; the items appended before a failure
    // are checked too.
    (void)listing.addAP(path, console());
    const FirmwareData firmware = listing.build();

    int64_t total = 0;
    int64_t endOfPrevious = 0;
    for (const FirmwareInfo& item : firmware.items()) {
        FUZZ_CHECK(item.path == path, "image in another file");
        FUZZ_CHECK(item.size >= 0, "negative image size");
        FUZZ_CHECK(item.offset >= endOfPrevious + 512, "image does not follow its own header block");
        FUZZ_CHECK(item.offset % 512 == 0, "image data not on a block boundary");
        FUZZ_CHECK(item.offset <= fileSize && item.size <= fileSize - item.offset, "image runs past the archive");
        endOfPrevious = item.offset + item.size;
        if (item.lz4.compressed) {
            FUZZ_CHECK(item.lz4.headerSize == 15 || item.lz4.headerSize == 19, "LZ4 header size");
            FUZZ_CHECK(item.lz4.headerSize <= item.size, "LZ4 frame shorter than its header");
            FUZZ_CHECK(item.lz4.blockSize == 65536 || item.lz4.blockSize == 262144 || item.lz4.blockSize == 1048576,
                       "LZ4 block size");
            FUZZ_CHECK(item.lz4.contentSize >= 0, "negative LZ4 content size");
            FUZZ_CHECK(item.name.size() > 4 && item.name.compare(item.name.size() - 4, 4, ".lz4") == 0,
                       "LZ4 image without the lz4 extension");
            FUZZ_CHECK(!__builtin_add_overflow(total, item.lz4.contentSize, &total), "total overflows");
        } else {
            FUZZ_CHECK(item.lz4.headerSize == 0 && item.lz4.contentSize == 0, "raw image with LZ4 facts");
            FUZZ_CHECK(!__builtin_add_overflow(total, item.size, &total), "total overflows");
        }
    }
    // Listing assigns no partition: a run's plan starts with none.
    const FirmwareRun run(firmware);
    for (const PlannedImage& planned : run.images()) {
        FUZZ_CHECK(planned.partitionId == -1 && planned.binaryType == 0 && planned.deviceType == 0,
                   "image listed with a partition");
    }
    FUZZ_CHECK(firmware.totalBytes() == total, "announced total is not the sum of the images");
    FUZZ_CHECK(firmware.totalBytes() >= 0, "negative total");

    if (firmware.pitSize() != 0) {
        FUZZ_CHECK(firmware.pitPath() == path, "PIT in another file");
        FUZZ_CHECK(firmware.pitSize() > 0 && firmware.pitOffset() >= 512 && firmware.pitOffset() % 512 == 0,
                   "PIT position");
        FUZZ_CHECK(firmware.pitOffset() <= fileSize && firmware.pitSize() <= fileSize - firmware.pitOffset(),
                   "PIT runs past the archive");
    }
    for (const std::string& line : firmware.downloadList()) {
        FUZZ_CHECK(line.find('\n') == std::string::npos, "download list line holds a line feed");
        FUZZ_CHECK(line.find('\0') == std::string::npos, "download list line holds a NUL");
    }
    return 0;
}
