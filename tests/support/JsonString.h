#pragma once
// Decodes the inside of a JSON string literal as a strict parser would:
// false on anything JSON does not allow (raw control characters, a bare
// quote, an unknown or cut escape). \u escapes below 0x100 become the byte
// of that value, which is how the program writes bytes that are not UTF-8.
#include <string>

namespace tavi {

inline bool decodeJsonString(const std::string& body, std::string& out)
{
    for (size_t i = 0; i < body.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(body[i]);
        if (c < 0x20 || c == '"') return false;
        if (c != '\\') {
            out += static_cast<char>(c);
            continue;
        }
        if (++i >= body.size()) return false;
        switch (body[i]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            std::string hex = body.substr(i + 1, 4);
            if (hex.size() != 4 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
            out += static_cast<char>(std::stoi(hex, nullptr, 16));
            i += 4;
            break;
        }
        default: return false;
        }
    }
    return true;
}

} // namespace tavi
