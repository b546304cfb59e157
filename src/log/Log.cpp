/*
 * Sends each reported line or progress value to one of several outputs: a JSON record when the
 * calling thread is in record mode, a tagged line when several devices are served, and otherwise
 * the thread's callback or standard output. The mode switches are shared by all threads, while the
 * callback, record mode, device and progress tenth belong to each thread. Text bound for the
 * terminal passes through visibleText, and each line leaves in a single write.
 */
#include "log/Log.h"

#include <cstdio>

#include "log/JsonEscape.h"
#include "log/JsonRecord.h"
#include "log/VisibleText.h"

namespace tavi {

bool Log::mMultiDeviceMode = false;
bool Log::mInteractiveMode = true;
bool Log::mProgressLines = false;
thread_local Log::Callback Log::progress_;
thread_local bool Log::mRecords = false;
thread_local std::string Log::mDevice;
thread_local int Log::mProgressTenth = 0;

namespace {

constexpr size_t RECORD_LIMIT = 255;

void writeLine(const std::string& text)
{
    // One call per line, newline included, so another thread's output cannot land inside it.
    std::fwrite(text.data(), 1, text.size(), stdout);
}

// Lines show names, digests and device strings from files and devices:
// nothing in them may reach the terminal as a control sequence.
std::string tagged(const std::string& tag, const std::string& message)
{
    return visibleText(tag) + ": " + visibleText(message);
}

std::string plain(const std::string& tag, const std::string& message)
{
    return Log::mMultiDeviceMode ? tagged(tag, message) : visibleText(message);
}

// A record of the calling thread: its device, and the tag when the line is
// not the device's own.
JsonRecord threadRecord(const std::string& type, const std::string& tag)
{
    return Log::lineRecord(type, Log::device(), tag);
}

} // namespace

JsonRecord Log::lineRecord(const std::string& type, const std::string& path, const std::string& tag)
{
    // Example: type "info", path "d" and tag "MAIN" give
    // {"type":"info","device":"d","source":"MAIN"}. With tag "d" the source is left out, because
    // that is the device's own tag.
    JsonRecord record(type);
    if (!path.empty()) record.text("device", path);
    if (!tag.empty() && tag != path) record.text("source", tag);
    return record;
}

std::string Log::infoRecord(const std::string& message)
{
    static const std::string head = "{\"type\":\"info\",\"value\":\"";
    static const std::string tail = "\"}";
    std::string record = head;
    // The head (24 characters) is already in record, and room keeps space for the closing quote
    // and brace, so at most 229 escaped bytes of message fit. Example: 300 plain letters keep the
    // first 229, and the record is exactly 255 characters.
    const size_t room = RECORD_LIMIT - tail.size();
    std::string piece;
    for (size_t i = 0; i < message.size();) {
        piece.clear();
        const size_t used = appendJsonEscapedChar(piece, message, i);
        // A whole escape or UTF-8 sequence that would cross the limit is dropped, together with
        // everything after it. It is never split.
        if (record.size() + piece.size() > room) break;
        record += piece;
        i += used;
    }
    record += tail;
    return record;
}

void Log::info(const std::string& tag, const std::string& message)
{
    if (mRecords) {
        emit(threadRecord("info", tag).text("value", message));
        return;
    }
    if (mMultiDeviceMode) {
        writeLine(tagged(tag, message) + "\n");
        return;
    }
    // Called through a local copy, so the function object stays alive even if the callback itself
    // calls set_callback on this thread.
    Callback callback = progress_;
    if (!callback) {
        writeLine(visibleText(message) + "\n");
        return;
    }
    Callback call = callback;
    call(infoRecord(message));
}

void Log::print(const std::string& tag, const std::string& message)
{
    if (mRecords) {
        emit(threadRecord("message", tag).text("value", message));
        return;
    }
    writeLine(plain(tag, message) + "\n");
}

void Log::printValue(const std::string& tag, const std::string& message, int value)
{
    if (mRecords) {
        emit(threadRecord("message", tag).text("value", message + " " + std::to_string(value)));
        return;
    }
    writeLine(plain(tag, message) + " " + std::to_string(value) + "\n");
}

void Log::progress(int percent, bool force)
{
    if (mRecords) {
        emit(threadRecord("progress", "").number("value", percent));
        return;
    }
    if (mMultiDeviceMode) {
        // A bench of devices: one line per device at every tenth, for the
        // transfer only (the one progress that is forced).
        if (!mProgressLines || !force || mDevice.empty()) return;
        // Example: reports of 5, 12, 19 and 31 percent give tenths 0, 1, 1 and 3, so only "(10%)"
        // and "(30%)" are printed. Tenth 0 never prints, since mProgressTenth starts at 0.
        const int tenth = percent / 10;
        if (tenth <= mProgressTenth) return;
        mProgressTenth = tenth;
        writeLine(tagged(mDevice, "(" + std::to_string(tenth * 10) + "%)") + "\n");
        return;
    }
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
    // The carriage return with no newline lets the next value overwrite this one on the same line.
    // The flush shows it at once even though there is no newline.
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

void Log::setRecordMode(bool on) { mRecords = on; }

bool Log::recordMode() { return mRecords; }

void Log::setDevice(const std::string& path)
{
    mDevice = path;
    // Resetting the tenth lets the next device served on this thread print its own progress lines
    // from 10% again.
    mProgressTenth = 0;
}

std::string Log::device() { return mDevice; }

void Log::setProgressLines(bool on) { mProgressLines = on; }

void Log::emit(const JsonRecord& record)
{
    Callback callback = progress_;
    if (callback) {
        Callback call = callback;
        call(record.str());
        return;
    }
    writeLine(record.str() + "\n");
}

} // namespace tavi
