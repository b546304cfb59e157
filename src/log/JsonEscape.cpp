/*
 * Escapes text for a JSON string: well-formed UTF-8 sequences are copied as they are, while
 * quotes, backslashes, control characters, DEL and every byte that starts no valid sequence are
 * escaped.
 */
#include "log/JsonEscape.h"

#include <cstdio>

namespace tavi {

namespace {

void appendUnicode(std::string& out, unsigned int code)
{
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\u%04x", code);
    out += buffer;
}

} // namespace

// Returns the length of the well-formed UTF-8 sequence at i, or 0; a continuation byte, 0xc0, 0xc1
// or 0xf5 and above never starts one.
size_t utf8SequenceLength(const std::string& text, size_t i)
{
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t length;
    unsigned char low = 0x80, high = 0xbf; // range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
        length = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        length = 3;
        // Example: e0 80 80 is refused, since its second byte 0x80 is below 0xa0.
        if (c == 0xe0) low = 0xa0;     // no overlong forms
        if (c == 0xed) high = 0x9f;    // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
        length = 4;
        if (c == 0xf0) low = 0x90;
        if (c == 0xf4) high = 0x8f;    // nothing above U+10FFFF
    } else {
        return 0;
    }
    // A sequence cut off by the end of text counts as invalid.
    if (i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        const unsigned char next = static_cast<unsigned char>(text[i + k]);
        const unsigned char min = k == 1 ? low : 0x80;
        const unsigned char max = k == 1 ? high : 0xbf;
        if (next < min || next > max) return 0;
    }
    return length;
}

size_t appendJsonEscapedChar(std::string& out, const std::string& text, size_t i)
{
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
        const size_t length = utf8SequenceLength(text, i);
        if (length == 0) {
            appendUnicode(out, c);
            return 1;
        }
        out.append(text, i, length);
        return length;
    }
    switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
        if (c < 0x20 || c == 0x7f) {
            appendUnicode(out, c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return 1;
}

std::string jsonEscape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    // Each step moves at least one byte forward, so the loop ends.
    for (size_t i = 0; i < text.size();) i += appendJsonEscapedChar(out, text, i);
    return out;
}

} // namespace tavi
