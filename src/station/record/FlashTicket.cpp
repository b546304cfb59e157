/*
 * Renders one flash record as a plain-text ticket and names the file it is saved under. text()
 * writes aligned header fields from the record and the caller's Facts, adds the end time from
 * endTime() and, for a failed flash, advice looked up by its code, then appends the log.
 * fileName() builds the name from the serial or the path's last part, with unusual characters
 * replaced.
 */
#include "station/record/FlashTicket.h"

#include <cstdio>
#include <ctime>
#include <vector>

#include "station/record/RecordCodec.h"

namespace tavi {

namespace {

// A file name's piece: letters, digits, '-', '_' and '.' only.
std::string safeName(const std::string& text)
{
    std::string name;
    for (char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.';
        // Every other byte, each byte of a non-ASCII character included, becomes '_': "SN 42/a"
        // gives "SN_42_a".
        name += plain ? c : '_';
    }
    // At most 64 characters are kept.
    return name.substr(0, 64);
}

// One header line: the label padded so the values line up.
void field(std::string& out, const std::string& label, const std::string& value)
{
    std::string line = label + ":";
    // Values start at column 12. "Serial:" is 7 characters and gets five spaces; a label of 12 or
    // more characters gets a single space.
    if (line.size() < 12) line.resize(12, ' ');
    else line += ' ';
    out += line + value + "\n";
}

} // namespace

std::string FlashTicket::endTime(const RecordStore::Flash& flash)
{
    // There is no end for a running flash, a missing start or a duration that is not positive.
    if (flash.started.empty() || flash.result == "running" || flash.durationMs <= 0) return "";
    std::tm parts{};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // started must begin as year-month-dayThour:minute:second; sscanf ignores any text after the
    // six fields.
    if (std::sscanf(flash.started.c_str(), "%d-%d-%dT%d:%d:%d", &year, &month, &day, &hour, &minute, &second) != 6)
        return "";
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // timegm reads the parts as UTC, and the duration is rounded to the nearest second: 10:00:00
    // plus 1500 ms gives 10:00:02, plus 1499 ms gives 10:00:01.
    const std::time_t end = ::timegm(&parts) + static_cast<std::time_t>((flash.durationMs + 500) / 1000);
    std::tm out{};
    gmtime_r(&end, &out);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &out);
    return text;
}

std::string FlashTicket::fileName(const RecordStore::Flash& flash)
{
    std::string who = flash.serial;
    if (who.empty()) {
        const size_t slash = flash.path.rfind('/');
        who = slash == std::string::npos ? flash.path : flash.path.substr(slash + 1);
    }
    // With no serial and the path "/dev/ttyUSB0", id 7 gives tavi4-ticket-ttyUSB0-7.txt; with
    // neither a serial nor a path, "device" is used.
    return "tavi4-ticket-" + safeName(who.empty() ? "device" : who) + "-" + std::to_string(flash.id) + ".txt";
}

std::string FlashTicket::text(const RecordStore::Flash& flash, const std::string& log, const Facts& facts)
{
    std::string out = "tavi4 flash ticket\n";
    field(out, "Serial", flash.serial.empty() ? "(not told)" : flash.serial);
    field(out, "Model", flash.model.empty() ? "(not told)" : flash.model);
    field(out, "Port", facts.port.empty() ? flash.path : facts.port + " (" + flash.path + ")");
    field(out, "Station", flash.station);
    if (!facts.release.empty()) field(out, "Release", facts.release);
    if (!facts.workOrder.empty()) field(out, "Work order", facts.workOrder);
    if (flash.packages.empty()) field(out, "Package", "(none)");
    for (const RecordStore::Package& package : flash.packages)
        field(out, "Package", package.slot + " " + package.name + " sha256:" + package.sha256);
    field(out, "Started", flash.started);
    const std::string ended = endTime(flash);
    field(out, "Ended", ended.empty() ? "(not ended)" : ended);
    field(out, "Result", flash.result == "unrecorded" ? "not recorded" : flash.result);
    // The code line is shown only when a code is set and it is not "ok".
    if (!flash.code.empty() && flash.code != "ok") field(out, "Code", flash.code);
    if (!flash.failure.empty()) field(out, "Failure", flash.failure);
    if (!flash.answer.empty()) field(out, "Answer", flash.answer);
    const std::string advice = flash.result == "failed" ? RecordCodec::advice(flash.code) : "";
    if (!advice.empty()) field(out, "Advice", advice);
    out += "\nLog (times in UTC, as the station heard each line):\n";
    out += log.empty() ? "(no log kept)\n" : log;
    // The ticket always ends with a newline, even when the log's last line has none.
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out;
}

} // namespace tavi
