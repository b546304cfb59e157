// Checks one signed package against its manifest, as adding a package does:
// the manifest found, its signature and body checked, every member hashed.
//   bench_verify_sha256 [--digests] <package.tar>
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
#include "verify/Manifest.h"

using namespace tavi;

int main(int argc, char** argv)
{
    const bool digests = argc == 3 && std::strcmp(argv[1], "--digests") == 0;
    if (argc != 2 && !digests) return 2;
    const char* path = argv[argc - 1];
    Log::setInteractiveMode(false);
    // The listing's check: the manifest verifies and names a model.
    Manifest manifest(path);
    bool ok = false;
    if (digests) {
        std::string reason;
        std::shared_ptr<const ListedFile> file = ListedFile::open(path, reason);
        SpanDigests spans;
        ok = file && manifest.verifyPackage(*file, &spans, console());
    } else {
        ok = manifest.verifyPackage(console());
    }
    ok = ok && !manifest.mModel.empty();
    reportPeakRss();
    if (!ok) std::fprintf(stderr, "package refused: %s\n", path);
    return ok ? 0 : 1;
}
