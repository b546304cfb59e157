// Checks one signed package against its manifest, as adding a package does:
// the manifest found, its signature and body checked, every member hashed.
//   bench_verify_sha256 <package.tar>
#include <cstdio>

#include "BenchReport.h"
#include "firmware/FirmwareData.h"
#include "log/Log.h"

int main(int argc, char** argv)
{
    if (argc != 2) return 2;
    Log::setInteractiveMode(false);
    FirmwareData firmware;
    bool ok = firmware.verifySHA256(argv[1]);
    reportPeakRss();
    if (!ok) std::fprintf(stderr, "package refused: %s\n", argv[1]);
    return ok ? 0 : 1;
}
