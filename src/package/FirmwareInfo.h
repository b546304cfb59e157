#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "format/Lz4FrameInfo.h"

namespace tavi {

class ListedFile;
class SpanDigests;

// One image of the firmware set and where its bytes are, as listing found
// it. Where a run sends it is the run's own (PlannedImage).
struct FirmwareInfo {
    std::string path;       // file that holds the image
    int64_t size = 0;       // bytes as stored (an LZ4 image: the whole frame)
    int64_t offset = 0;     // first stored byte inside path
    std::string name;       // tar member name, or the raw file's base name
    Lz4FrameInfo lz4;
    // The file as it was listed, kept open for the run (shared, read by
    // position only), and the digests of its spans when its bytes were
    // checked. Without a file the image is read from path.
    std::shared_ptr<const ListedFile> file;
    std::shared_ptr<const SpanDigests> digests;
};

} // namespace tavi
