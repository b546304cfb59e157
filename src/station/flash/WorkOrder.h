#pragma once
#include <mutex>
#include <regex>
#include <string>

#include "base/Expected.h"

namespace tavi {

// The station's current work order: the code last scanned that looks like
// one (by the station's pattern). The one place the station keeps it; the
// page shows it and the flashes that start take it from here.
class WorkOrder {
public:
    // A work order as a line's barcodes print it: WO, then letters, digits,
    // '-' or '_'.
    static constexpr const char* DEFAULT_PATTERN = "^WO[-_A-Za-z0-9]+$";

    // Throws std::regex_error when pattern is not a regular expression
    // (checkPattern says so first).
    explicit WorkOrder(const std::string& pattern = DEFAULT_PATTERN);

    // Fails (bad_option) with why when pattern is no (ECMAScript) regular
    // expression.
    static tavi::Status checkPattern(const std::string& pattern);

    // Whether code is a work order by the pattern.
    bool looksLike(const std::string& code) const;
    const std::string& pattern() const { return mPattern; }

    // The current work order, "" before one is scanned.
    std::string current() const;
    void set(const std::string& code);

private:
    const std::string mPattern;
    const std::regex mRegex;
    mutable std::mutex mMutex;
    std::string mCurrent;
};

} // namespace tavi
