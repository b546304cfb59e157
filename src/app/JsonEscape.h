#pragma once
#include <string>

// The text as the inside of a JSON string literal: quotes, backslashes and
// control characters escaped; well-formed UTF-8 kept; any other byte taken
// as the Latin-1 character of that value.
std::string jsonEscape(const std::string& text);
