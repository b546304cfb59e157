#pragma once
#include <cstdint>
#include <string>

namespace tavi {

// One member of a tar archive as Tar::next reports it.
struct TarEntry {
    int64_t size = 0;    // member data size
    int64_t offset = 0;  // archive position of the first data byte
    std::string name;    // member name, directories included
};

// The name ends in ".PIT", whatever the case.
bool isPitEntry(const TarEntry& entry);
// The name contains "meta-data/" (or "meta-data\").
bool isMetaDataEntry(const TarEntry& entry);
// The name contains "meta-data/download-list.txt" (or with "\").
bool isDownloadListEntry(const TarEntry& entry);

} // namespace tavi
