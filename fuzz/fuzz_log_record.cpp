// Info records for any message: complete, escaped JSON of at most 255
// characters whose text is a prefix of the message.
#include <cstdint>
#include <string>

#include "log/Log.h"

namespace {

bool decode(const std::string& body, std::string& out)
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
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u':
            if (i + 4 >= body.size()) return false;
            out += static_cast<char>(std::stoi(body.substr(i + 1, 4), nullptr, 16));
            i += 4;
            break;
        default: return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string message(reinterpret_cast<const char*>(data), size);
    const std::string record = Log::infoRecord(message);
    const std::string head = "{\"type\":\"info\",\"value\":\"";
    if (record.size() > 255 || record.compare(0, head.size(), head) != 0) __builtin_trap();
    if (record.size() < head.size() + 2 || record.compare(record.size() - 2, 2, "\"}") != 0) __builtin_trap();
    std::string text;
    if (!decode(record.substr(head.size(), record.size() - head.size() - 2), text)) __builtin_trap();
    if (message.compare(0, text.size(), text) != 0) __builtin_trap();
    return 0;
}
