#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "station/record/RecordStore.h"

namespace tavi {

// A flash record as the station writes it out: as JSON (the end journal,
// the page's history, the packages column of both databases) and as CSV
// (RFC 4180) that a spreadsheet opens safely. Every place a record becomes
// text goes through here.
class RecordCodec {
public:
    // ---- JSON ----
    // The packages as a JSON array of {slot, name, sha256}.
    static nlohmann::json packages(const std::vector<RecordStore::Package>& packages);
    static std::string packagesText(const std::vector<RecordStore::Package>& packages);
    // The packages of a JSON array; what is not one gives none.
    static std::vector<RecordStore::Package> packagesFrom(const nlohmann::json& list);
    static std::vector<RecordStore::Package> packagesFromText(const std::string& text);
    // A record as the end journal keeps it (with its bytes).
    static nlohmann::json journal(const RecordStore::Flash& flash);
    // A record of the journal's form; absent fields are empty.
    static RecordStore::Flash fromJournal(const nlohmann::json& item);
    // A record as the page's history shows it (with whether it is written,
    // and the advice for its code).
    static nlohmann::json page(const RecordStore::Flash& flash);
    // The operator's advice for a failure's code, from the cause table
    // ("" for ok, none, or a code this program does not know).
    static std::string advice(const std::string& code);
    // JSON as one line of text; invalid UTF-8 becomes U+FFFD.
    static std::string dump(const nlohmann::json& value);

    // ---- CSV ----
    // The header line; withStation adds the station column at the end.
    static std::string header(bool withStation);
    // One field: quoted when needed, with a leading apostrophe where a
    // spreadsheet would take it for a formula.
    static std::string field(const std::string& value);
    // One record's line.
    static std::string line(const RecordStore::Flash& flash, bool withStation);
};

} // namespace tavi
