/*
 * Turns raw PIT bytes into a PitTable and compares raw bytes with a loaded table. Both load and
 * sameAs go through holdsTable, which checks the length against the header's count before any
 * entry is copied. Entries are copied byte for byte into packed PARTITIONINFO records, which the
 * little-endian assertion makes valid.
 */
#include "format/PitTable.h"

#include <bit>
#include <cstring>
#include "base/ByteOrder.h"

namespace tavi {

// Entries are copied byte for byte into PARTITIONINFO records.
static_assert(std::endian::native == std::endian::little, "PIT entries are little-endian");

namespace {

uint32_t readWord(const char* data)
{
    return ByteOrder::loadLittle32(data);
}

// A name field is a NUL-ended text; a field without a NUL ends at its size.
bool sameText(const char* a, const char* b, size_t size)
{
    // strnlen stops at the field size, so a name filling all 32 bytes without a NUL is compared
    // over 32 bytes and nothing is read beyond the field.
    size_t la = strnlen(a, size);
    size_t lb = strnlen(b, size);
    return la == lb && std::memcmp(a, b, la) == 0;
}

bool sameEntry(const PARTITIONINFO& a, const PARTITIONINFO& b)
{
    // word5 is not compared, so two entries that differ only there count as the same.
    return a.binaryType == b.binaryType && a.deviceType == b.deviceType && a.partitionId == b.partitionId
        && a.word3 == b.word3 && a.word4 == b.word4 && a.word6 == b.word6 && a.word7 == b.word7
        && a.word8 == b.word8 && sameText(a.entryName, b.entryName, sizeof a.entryName)
        && sameText(a.fileName, b.fileName, sizeof a.fileName)
        && sameText(a.extraName, b.extraName, sizeof a.extraName);
}

// Checks that length bytes hold the header and the entries it counts.
bool holdsTable(const char* data, size_t length, std::string* reason)
{
    if (length < PitTable::HEADER_SIZE) {
        if (reason) *reason = "Invalid PIT : " + std::to_string(length) + " bytes hold no header";
        return false;
    }
    // The count is read as signed. A word with its top bit set becomes negative, and sizeFor then
    // asks for the header alone.
    int32_t count = static_cast<int32_t>(readWord(data + 4));
    int64_t need = PitTable::sizeFor(count);
    // need is at least HEADER_SIZE and never negative, so the unsigned compare is exact. For
    // example, a count of 3 needs 28 + 3 × 132 = 424 bytes.
    if (static_cast<uint64_t>(need) > length) {
        if (reason) {
            *reason = "Invalid PIT : " + std::to_string(count) + " entries need " + std::to_string(need)
                + " bytes, only " + std::to_string(length) + " given";
        }
        return false;
    }
    return true;
}

} // namespace

int64_t PitTable::sizeFor(int32_t count)
{
    // The product is taken in 64 bits, so even the largest int32 count times 132 cannot overflow.
    int64_t entries = count > 0 ? count : 0;
    return static_cast<int64_t>(HEADER_SIZE) + entries * static_cast<int64_t>(sizeof(PARTITIONINFO));
}

bool PitTable::load(const char* data, size_t length, std::string* reason)
{
    // The fields are cleared before validation, so a failed load leaves the table empty rather
    // than holding a previous table.
    magic = 0;
    count = 0;
    entries.clear();
    if (!holdsTable(data, length, reason)) return false;

    magic = readWord(data);
    count = static_cast<int32_t>(readWord(data + 4));
    // A zero or negative count is accepted and kept in count, with no entries.
    if (count <= 0) return true;
    entries.resize(static_cast<size_t>(count));
    std::memcpy(entries.data(), data + HEADER_SIZE, entries.size() * sizeof(PARTITIONINFO));
    return true;
}

bool PitTable::sameAs(const char* data, size_t length, std::string* reason) const
{
    if (length < HEADER_SIZE) return holdsTable(data, length, reason);
    // A magic or count mismatch returns false without setting reason. Only a length problem is
    // explained.
    if (readWord(data) != magic) return false;
    if (static_cast<int32_t>(readWord(data + 4)) != count) return false;
    if (count <= 0) return true;
    if (!holdsTable(data, length, reason)) return false;

    for (int32_t i = 0; i < count; ++i) {
        PARTITIONINFO other;
        std::memcpy(&other, data + HEADER_SIZE + static_cast<size_t>(i) * sizeof(PARTITIONINFO), sizeof other);
        // count and entries are public and can disagree, so the index is checked against entries
        // before it is used.
        if (static_cast<size_t>(i) >= entries.size() || !sameEntry(entries[static_cast<size_t>(i)], other)) {
            return false;
        }
    }
    return true;
}

} // namespace tavi
