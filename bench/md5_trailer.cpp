// Checks the MD5 trailer of one package, as adding a *.tar.md5 does.
//   bench_md5_trailer <package.tar.md5>
#include <cstdio>

#include "BenchReport.h"
#include "firmware/FirmwareData.h"
#include "log/Log.h"

int main(int argc, char** argv)
{
    if (argc != 2) return 2;
    Log::setInteractiveMode(false);
    FirmwareData firmware;
    bool ok = firmware.verifyMD5(argv[1]);
    reportPeakRss();
    return ok ? 0 : 1;
}
