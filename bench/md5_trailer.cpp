// Checks the MD5 trailer of one package, as adding a *.tar.md5 does.
//   bench_md5_trailer [--digests] <package.tar.md5>
// With --digests the check also records the keyed digests of the package's
// spans that the transfer checks against, as adding a package does.
#include <cstdio>
#include <cstring>
#include <memory>

#include "Console.h"
#include "BenchReport.h"
#include "io/ListedFile.h"
#include "io/SpanDigests.h"
#include "log/Log.h"
#include "verify/Md5Trailer.h"

using namespace tavi;

int main(int argc, char** argv)
{
    const bool digests = argc == 3 && std::strcmp(argv[1], "--digests") == 0;
    if (argc != 2 && !digests) return 2;
    const char* path = argv[argc - 1];
    Log::setInteractiveMode(false);
    bool ok = false;
    if (digests) {
        std::string reason;
        std::shared_ptr<const ListedFile> file = ListedFile::open(path, reason);
        SpanDigests spans;
        ok = file && Md5Trailer::verify(*file, &spans, console());
    } else {
        ok = Md5Trailer::verify(path, console());
    }
    reportPeakRss();
    return ok ? 0 : 1;
}
