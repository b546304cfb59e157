// Info records for any message: complete, escaped JSON of at most 255
// characters whose text is a prefix of the message.
#include <cstdint>
#include <string>

#include "log/Log.h"
#include "support/JsonString.h"

using namespace tavi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string message(reinterpret_cast<const char*>(data), size);
    const std::string record = Log::infoRecord(message);
    const std::string head = "{\"type\":\"info\",\"value\":\"";
    if (record.size() > 255 || record.compare(0, head.size(), head) != 0) __builtin_trap();
    if (record.size() < head.size() + 2 || record.compare(record.size() - 2, 2, "\"}") != 0) __builtin_trap();
    std::string text;
    if (!decodeJsonString(record.substr(head.size(), record.size() - head.size() - 2), text)) __builtin_trap();
    if (message.compare(0, text.size(), text) != 0) __builtin_trap();
    return 0;
}
