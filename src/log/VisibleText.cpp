/*
 * Copies text byte by byte. Printable ASCII and well-formed UTF-8 are kept as they are; every
 * other byte, and each C1 control written as UTF-8, becomes a visible backslash code.
 */
#include "log/VisibleText.h"

#include <cstdio>

#include "log/JsonEscape.h"

namespace tavi {

namespace {

void appendCode(std::string& out, const char* format, unsigned int code)
{
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, format, code);
    out += buffer;
}

} // namespace

std::string visibleText(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // An ASCII control byte or DEL never starts a sequence, so it always takes the \xNN path
        // below. Example: the ESC byte becomes the four characters \x1b.
        const size_t length = c >= 0x80 ? utf8SequenceLength(text, i) : 0;
        if (length == 0) {
            appendCode(out, "\\x%02x", c);
            ++i;
            continue;
        }
        // U+0080 to U+009F: the C1 controls, two bytes starting with 0xc2.
        const unsigned char next = static_cast<unsigned char>(text[i + 1]);
        if (c == 0xc2 && next < 0xa0) {
            appendCode(out, "\\u%04x", next);
        } else {
            out.append(text, i, length);
        }
        i += length;
    }
    return out;
}

} // namespace tavi
