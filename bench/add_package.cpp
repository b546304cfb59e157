// Adds one package to a firmware set, as "-a <package>" does: recognise,
// verify, list. Prints the items found and the peak resident set.
//   bench_add_package <package>
#include <cstdio>

#include "Console.h"
#include "BenchReport.h"
#include "log/Log.h"
#include "package/FirmwareBuilder.h"
#include "package/FirmwareData.h"

using namespace tavi;

int main(int argc, char** argv)
{
    if (argc != 2) return 2;
    Log::setInteractiveMode(false);
    FirmwareBuilder listing;
    bool ok = listing.addAP(argv[1], console());
    const FirmwareData firmware = listing.build();
    std::printf("items %zu total_bytes %lld\n", firmware.itemCount(), static_cast<long long>(firmware.totalBytes()));
    reportPeakRss();
    return ok ? 0 : 1;
}
