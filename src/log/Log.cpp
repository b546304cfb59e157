#include "log/Log.h"

#include <cstdio>

#include "log/JsonEscape.h"

bool Log::mMultiDeviceMode = false;
bool Log::mInteractiveMode = true;
thread_local Log::Callback Log::progress_;
thread_local Log::LineCallback Log::lines_;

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

// A console line: to the thread's line callback when one is installed,
// else to standard output.
void consoleLine(const std::string& tag, const std::string& text)
{
    if (Log::lines_) {
        Log::LineCallback call = Log::lines_;
        call(tag, text);
        return;
    }
    writeLine((Log::mMultiDeviceMode ? tagged(tag, text) : text) + "\n");
}

} // namespace

std::string Log::infoRecord(const std::string& message)
{
    static const std::string head = "{\"type\":\"info\",\"value\":\"";
    static const std::string tail = "\"}";
    std::string record = head;
    const size_t room = kRecordLimit - tail.size();
    std::string piece;
    for (size_t i = 0; i < message.size();) {
        piece.clear();
        const size_t used = appendJsonEscapedChar(piece, message, i);
        if (record.size() + piece.size() > room) break;
        record += piece;
        i += used;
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
    consoleLine(tag, message);
}

void Log::printValue(const std::string& tag, const std::string& message, int value)
{
    consoleLine(tag, message + " " + std::to_string(value));
}

void Log::progress(int percent, bool force)
{
    if (mMultiDeviceMode) return;
    if (!force && !mInteractiveMode) return;
    Callback callback = progress_;
    if (callback) {
        Callback call = callback;
        char record[256];
        std::snprintf(record, sizeof record, "{\"type\":\"progress\",\"value\":%d}", percent);
        call(record);
        return;
    }
    char line[32];
    std::snprintf(line, sizeof line, "(%d%%)\r", percent);
    writeLine(line);
    std::fflush(stdout);
}

void Log::debug(const std::string&, const std::string&) {}

void Log::debug(const std::string&, const std::string&, int) {}

void Log::setMultiDeviceMode(bool on) { mMultiDeviceMode = on; }

void Log::setInteractiveMode(bool on) { mInteractiveMode = on; }

void Log::set_callback(const Callback& callback) { progress_ = callback; }

Log::Callback Log::get_callback() { return progress_; }

void Log::set_line_callback(const LineCallback& callback) { lines_ = callback; }
