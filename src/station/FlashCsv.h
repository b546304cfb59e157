#pragma once
#include <string>

#include "station/RecordStore.h"

// Flash records as CSV (RFC 4180) that a spreadsheet opens safely.
class FlashCsv {
public:
    // The header line; withStation adds the station column at the end.
    static std::string header(bool withStation);
    // One field: quoted when needed, with a leading apostrophe where a
    // spreadsheet would take it for a formula.
    static std::string field(const std::string& value);
    // One record's line.
    static std::string line(const RecordStore::Flash& flash, bool withStation);
};
