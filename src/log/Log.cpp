#include "log/Log.h"

#include <cstdio>

bool Log::mMultiDeviceMode = false;
bool Log::mInteractiveMode = true;
thread_local Log::Callback Log::progress_;

namespace {

constexpr size_t kRecordLimit = 255;

void writeLine(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
}

std::string tagged(const std::string& tag, const std::string& message)
{
    return tag + ": " + message;
}

// JSON text of one byte of a message.
void appendEscaped(std::string& out, unsigned char c)
{
    switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
    }
    if (c < 0x20 || c == 0x7f) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
        return;
    }
    out += static_cast<char>(c);
}

// Length of the UTF-8 sequence that starts with c, or 1 for a byte that
// starts none (such bytes are passed through one at a time).
size_t sequenceLength(unsigned char c)
{
    if (c >= 0xf0 && c <= 0xf4) return 4;
    if (c >= 0xe0) return c <= 0xef ? 3 : 1;
    if (c >= 0xc2) return 2;
    return 1;
}

} // namespace

std::string Log::infoRecord(const std::string& message)
{
    static const std::string head = "{\"type\":\"info\",\"value\":\"";
    static const std::string tail = "\"}";
    std::string record = head;
    const size_t room = kRecordLimit - tail.size();
    size_t i = 0;
    while (i < message.size()) {
        size_t n = sequenceLength(static_cast<unsigned char>(message[i]));
        bool whole = i + n <= message.size();
        for (size_t k = 1; whole && k < n; ++k) {
            unsigned char c = static_cast<unsigned char>(message[i + k]);
            whole = (c & 0xc0) == 0x80;
        }
        if (!whole) n = 1;
        std::string piece;
        if (n == 1) {
            appendEscaped(piece, static_cast<unsigned char>(message[i]));
        } else {
            piece.assign(message, i, n);
        }
        if (record.size() + piece.size() > room) break;
        record += piece;
        i += n;
    }
    record += tail;
    return record;
}

void Log::info(const std::string& tag, const std::string& message)
{
    if (mMultiDeviceMode) {
        writeLine(tagged(tag, message) + "\n");
        return;
    }
    Callback callback = progress_;
    if (!callback) {
        writeLine(message + "\n");
        return;
    }
    Callback call = callback;
    call(infoRecord(message));
}

void Log::print(const std::string& tag, const std::string& message)
{
    writeLine((mMultiDeviceMode ? tagged(tag, message) : message) + "\n");
}

void Log::printValue(const std::string& tag, const std::string& message, int value)
{
    std::string text = (mMultiDeviceMode ? tagged(tag, message) : message) + " " + std::to_string(value) + "\n";
    writeLine(text);
}

void Log::progress(int percent, bool force)
{
    if (mMultiDeviceMode) return;
    if (!force && !mInteractiveMode) return;
    Callback callback = progress_;
    if (callback) {
        Callback call = callback;
        call("{\"type\":\"progress\",\"value\":" + std::to_string(percent) + "}");
        return;
    }
    writeLine("(" + std::to_string(percent) + "%)\r");
    std::fflush(stdout);
}

void Log::debug(const std::string&, const std::string&) {}

void Log::debug(const std::string&, const std::string&, int) {}

void Log::setMultiDeviceMode(bool on) { mMultiDeviceMode = on; }

void Log::setInteractiveMode(bool on) { mInteractiveMode = on; }

void Log::set_callback(const Callback& callback) { progress_ = callback; }

Log::Callback Log::get_callback() { return progress_; }
