#pragma once
#include <string>

namespace tavi {

// The text as the inside of a JSON string literal: quotes, backslashes and
// control characters escaped; well-formed UTF-8 kept; any other byte taken
// as the Latin-1 character of that value.
std::string jsonEscape(const std::string& text);

// Appends the escaped form of the one character at text[i] (a byte, or a
// whole well-formed UTF-8 sequence) and returns how many bytes it took.
size_t appendJsonEscapedChar(std::string& out, const std::string& text, size_t i);

// Length of the well-formed UTF-8 sequence that starts at text[i], or 0
// when none starts there (an ASCII byte included).
size_t utf8SequenceLength(const std::string& text, size_t i);

} // namespace tavi
