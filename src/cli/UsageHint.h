#pragma once
#include <string>

namespace tavi {

// The line that follows "tavi4: illegal option X": what was wrong with the
// argument, in plain words, and where to look.
//   missingValue: X takes a value and was the last argument.
std::string usageHint(const std::string& argument, bool missingValue);

} // namespace tavi
