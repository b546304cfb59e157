#pragma once

class FirmwareData;

// "--check": shows what the listing of the packages found, without any
// device: per package how it was checked, then each image with its size,
// its kind (raw, LZ4, PIT) and the partition it goes to where a PIT is at
// hand; last, the key that verifies manifests (its SHA-256 fingerprint) or
// that the build has none. Plain lines, or one JSON record per package (the
// key in it) and per image in record mode. Prints from the same listing the
// download would use.
class PackageInspector {
public:
    explicit PackageInspector(const FirmwareData& firmware) : mFirmware(firmware) {}

    // 0 when at least one package was listed, 1 otherwise (with a line
    // that says what to name).
    int report() const;

private:
    const FirmwareData& mFirmware;
};
