#pragma once
// A listing in which a package is listed as it stands: the set's
// manifest check has already failed once, so no later package is checked
// against a manifest and the tar walk yields every member, with no digest
// to stop at. This is what a package's listing does when it has no manifest.
#include <string>
#include <vector>

#include "Console.h"
#include "FuzzSupport.h"
#include "package/FirmwareBuilder.h"
#include "package/FirmwareData.h"

namespace tavi {

namespace fuzz {

inline FirmwareBuilder uncheckedSet()
{
    static const FirmwareBuilder prepared = [] {
        // One end-of-archive: two zero blocks, no manifest.
        const std::string path = writeFile(scratchFile("no-manifest.tar"), std::vector<uint8_t>(1024, 0));
        FirmwareBuilder set;
        set.addBL(path, console());
        FUZZ_CHECK(set.manifestModel() == FirmwareData::NOT_APPLIED, "a package without a manifest left the set trusted");
        return set;
    }();
    return prepared;
}

} // namespace fuzz

} // namespace tavi
