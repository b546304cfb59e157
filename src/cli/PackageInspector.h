#pragma once
#include <string>

#include "package/FirmwareData.h"

namespace tavi {

class JsonRecord;

// "--check": shows what the listing of the packages found, without any
// device: per package how it was checked, then each image with its size,
// its kind (raw, LZ4, PIT) and the partition it goes to where a PIT is at
// hand; last, the key that verifies manifests (its SHA-256 fingerprint) or
// that the build has none. Plain lines, or one JSON record per package (the
// key in it) and per image in record mode. Prints from the same listing the
// download would use. Packages that were refused end the listing, each with
// its reason; in record mode a summary record ends it.
class PackageInspector {
public:
    explicit PackageInspector(const FirmwareData& firmware) : mFirmware(firmware) {}

    // 0 when at least one package was listed, 1 otherwise (with a line
    // that says what to name).
    int report() const;

    // The "verdict" record of a package named on the command line: its
    // name, slot, "accepted" or "refused", the code ("ok" when accepted),
    // the advice of a refused one, and the detail (how it was checked, or
    // why it was refused).
    static JsonRecord verdictRecord(const FirmwareData::PackageCheck& check);
    static JsonRecord verdictRecord(const FirmwareData::PackageRefusal& refusal);
    // How a package was checked, as the listing says it ("verified by its
    // MD5 trailer", ...).
    static std::string checkText(const std::string& method);

private:
    const FirmwareData& mFirmware;
};

} // namespace tavi
