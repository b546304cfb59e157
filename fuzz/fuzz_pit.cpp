// PitTable::load and PitTable::sameAs on any bytes, and the partition
// assignment over the loaded table. Input: two bytes (little-endian) give
// the length of a first PIT A, then A, then the rest is a second PIT B.
// Each is handed over in a buffer of exactly its length, so a read past
// its end is caught by AddressSanitizer.
//
// Properties:
// - a load succeeds exactly when the bytes hold the header and the entries
//   it counts; the table then holds those entries byte for byte, and an
//   empty table otherwise;
// - a loaded table is the same as its own bytes, also with the bytes
//   nobody compares changed (the 20 header bytes after the count, word5 of
//   every entry, whatever follows a name's NUL, bytes after the last
//   entry), and not the same once a compared word changes;
// - sameAs is symmetric between two loaded tables;
// - FirmwareRun::assignPartitions gives an image only the words of an
//   entry named after it (or after it plus ".ext4" for an "img" image).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Console.h"
#include "FuzzSupport.h"
#include "format/PitTable.h"
#include "package/FirmwareData.h"
#include "package/FirmwareRun.h"

using namespace tavi;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t HEADER = 28;
constexpr size_t ENTRY = 132;

int32_t wordAt(const Bytes& b, size_t at)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
    return static_cast<int32_t>(v);
}

// The bytes hold a header and the entries it counts.
bool holdsTable(const Bytes& b)
{
    if (b.size() < HEADER) return false;
    int64_t count = wordAt(b, 4);
    int64_t need = static_cast<int64_t>(HEADER) + (count > 0 ? count : 0) * static_cast<int64_t>(ENTRY);
    return need <= static_cast<int64_t>(b.size());
}

bool load(PitTable& table, const Bytes& b)
{
    // An exact copy: its end is the end of the heap block.
    std::unique_ptr<char[]> exact(new char[b.size() ? b.size() : 1]);
    if (!b.empty()) std::memcpy(exact.get(), b.data(), b.size());
    return table.load(exact.get(), b.size());
}

bool same(const PitTable& table, const Bytes& b)
{
    std::unique_ptr<char[]> exact(new char[b.size() ? b.size() : 1]);
    if (!b.empty()) std::memcpy(exact.get(), b.data(), b.size());
    return table.sameAs(exact.get(), b.size());
}

void checkLoad(const Bytes& raw, PitTable& table, bool& loaded)
{
    loaded = load(table, raw);
    FUZZ_CHECK(loaded == holdsTable(raw), "load result against the table's size");
    if (!loaded) {
        FUZZ_CHECK(table.magic == 0 && table.count == 0 && table.entries.empty(), "failed load left entries");
        return;
    }
    FUZZ_CHECK(table.magic == static_cast<uint32_t>(wordAt(raw, 0)) && table.count == wordAt(raw, 4),
               "header words");
    const size_t count = table.count > 0 ? static_cast<size_t>(table.count) : 0;
    FUZZ_CHECK(table.entries.size() == count, "number of entries");
    for (size_t i = 0; i < count; ++i) {
        FUZZ_CHECK(std::memcmp(&table.entries[i], raw.data() + HEADER + i * ENTRY, ENTRY) == 0,
                   "entry not copied byte for byte");
    }
}

void checkSameAsItself(const PitTable& table, const Bytes& raw, const Bytes& noise)
{
    FUZZ_CHECK(same(table, raw), "a table differs from its own bytes");

    // Change what is not compared, with bytes from the input.
    size_t n = 0;
    auto next = [&]() -> uint8_t { return noise.empty() ? 0xa5 : noise[n++ % noise.size()]; };
    Bytes changed = raw;
    for (size_t i = 8; i < HEADER; ++i) changed[i] = next();
    const size_t count = table.count > 0 ? static_cast<size_t>(table.count) : 0;
    for (size_t e = 0; e < count; ++e) {
        uint8_t* entry = changed.data() + HEADER + e * ENTRY;
        for (size_t i = 20; i < 24; ++i) entry[i] = next();  // word5
        for (size_t field : {36u, 68u, 100u}) {
            const void* nul = std::memchr(entry + field, 0, 32);
            if (nul == nullptr) continue;
            for (uint8_t* p = static_cast<uint8_t*>(const_cast<void*>(nul)) + 1; p < entry + field + 32; ++p) *p = next();
        }
    }
    changed.insert(changed.end(), noise.begin(), noise.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(noise.size(), 300)));
    FUZZ_CHECK(same(table, changed), "a table differs from its bytes in a byte nobody compares");

    if (count == 0) return;
    // A compared word of some entry changes: no longer the same.
    const size_t e = next() % count;
    static const size_t compared[] = {0, 4, 8, 12, 16, 24, 28, 32};
    Bytes other = raw;
    other[HEADER + e * ENTRY + compared[next() % 8] + (next() % 4)] ^= static_cast<uint8_t>(1 + next() % 255);
    FUZZ_CHECK(!same(table, other), "a changed entry word still compares the same");
}

// The first entry whose file name is name, or null.
const PARTITIONINFO* firstNamed(const PitTable& table, const std::string& name)
{
    for (const PARTITIONINFO& entry : table.entries) {
        if (std::string(entry.fileName, strnlen(entry.fileName, sizeof entry.fileName)) == name) return &entry;
    }
    return nullptr;
}

void checkAssignment(const PitTable& table)
{
    FirmwareData::Parts parts;
    for (const char* name : {"boot.img", "system.img.lz4", "cache.img", "modem.bin", "BOOT.IMG"}) {
        FirmwareInfo image;
        image.name = name;
        image.path = "/nonexistent";
        image.lz4.compressed = std::strcmp(name, "system.img.lz4") == 0;
        parts.images.push_back(image);
    }
    const FirmwareData firmware(std::move(parts));
    FirmwareRun run(firmware);
    const bool all = run.assignPartitions(table, console());

    // The entry each image belongs to: the first one named after the image
    // (the LZ4 extension dropped), if it gives a partition; else, for an
    // "img" image, the first one named after it plus ".ext4".
    bool expectAll = true;
    for (const PlannedImage& planned : run.images()) {
        const FirmwareInfo& image = planned.listed();
        const std::string lookup = image.lz4.compressed ? image.name.substr(0, image.name.rfind('.')) : image.name;
        const PARTITIONINFO* entry = firstNamed(table, lookup);
        if ((entry == nullptr || entry->partitionId < 0) && image.name.size() > 4
            && image.name.compare(image.name.size() - 4, 4, ".img") == 0) {
            entry = firstNamed(table, lookup + ".ext4");
        }
        if (entry == nullptr || entry->partitionId < 0) {
            FUZZ_CHECK(planned.partitionId < 0, "image '" + image.name + "' assigned without an entry for it");
            expectAll = false;
            break;  // the images after it are not looked at
        }
        FUZZ_CHECK(planned.partitionId == entry->partitionId
                       && planned.binaryType == static_cast<int32_t>(entry->binaryType)
                       && planned.deviceType == static_cast<int32_t>(entry->deviceType),
                   "image '" + image.name + "' does not hold the words of its entry");
    }
    FUZZ_CHECK(all == expectAll, "assignment result against the images' entries");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Reader in(data, size);
    const Bytes a = in.bytes(in.u16());
    const Bytes b = in.rest();

    PitTable ta;
    PitTable tb;
    bool loadedA = false;
    bool loadedB = false;
    checkLoad(a, ta, loadedA);
    checkLoad(b, tb, loadedB);
    if (loadedA) {
        checkSameAsItself(ta, a, b);
        checkAssignment(ta);
    }
    if (loadedA && loadedB) FUZZ_CHECK(same(ta, b) == same(tb, a), "sameAs is not symmetric");
    // A table compared with bytes that hold no table (or too few entries).
    if (loadedA && !b.empty()) same(ta, b);
    return 0;
}
