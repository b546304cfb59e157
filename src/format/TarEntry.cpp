/*
 * Classifies tar members by name: PIT files by a case-insensitive ".PIT" ending, and metadata or
 * download-list members by a substring found anywhere in the name, with either separator.
 */
#include "format/TarEntry.h"

namespace tavi {

namespace {

const std::string PIT_EXTENSION = ".PIT";

bool contains(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

bool isPitEntry(const TarEntry& entry)
{
    // A name of four characters or more is needed, so ".pit" alone matches.
    if (entry.name.size() <= 3) return false;
    std::string tail = entry.name.substr(entry.name.size() - 4);
    for (char& c : tail) {
        // Only ASCII letters are upper-cased.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return tail == PIT_EXTENSION;
}

bool isMetaDataEntry(const TarEntry& entry)
{
    return contains(entry.name, "meta-data/") || contains(entry.name, "meta-data\\");
}

bool isDownloadListEntry(const TarEntry& entry)
{
    return contains(entry.name, "meta-data/download-list.txt")
        || contains(entry.name, "meta-data\\download-list.txt");
}

} // namespace tavi
