// Extracts a gzip file as adding a *.gz package does.
//   bench_gzip_extract <in.gz> <out>
#include <cstdio>
#include <exception>

#include "Console.h"
#include "BenchReport.h"
#include "log/Log.h"
#include "format/GzipExtractor.h"

using namespace tavi;

int main(int argc, char** argv)
{
    if (argc != 3) return 2;
    Log::setInteractiveMode(false);
    try {
        GzipExtractor::extract(argv[1], argv[2], console());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    reportPeakRss();
    return 0;
}
