#pragma once
// pread as this test program sees it: the real one, except that once armed
// for a file, its reads fail with an error after a number of good ones, as
// when a disk or a network share goes bad under a run.
#include <string>

namespace tavi {

namespace readfault {

// Arms the fault for the file at path: after goodReads more reads of it
// succeed, every read of it fails with error.
void failReadsOf(const std::string& path, int goodReads, int error);
// Disarms it.
void reset();
// Reads of the armed file that failed since it was armed.
int failedReads();

} // namespace readfault

} // namespace tavi
