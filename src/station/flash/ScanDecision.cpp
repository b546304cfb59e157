/*
 * Classifies one scanned string against the board's rows and the work-order pattern. It trims
 * blanks and rejects empty or overlong input. It then prefers a present device with that serial,
 * then a work order, and otherwise reports a departed device or an unknown code. It only decides;
 * neither the board nor the work order is changed here.
 */
#include "station/flash/ScanDecision.h"

#include "station/flash/WorkOrder.h"

namespace tavi {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The code as a message quotes it: control characters as '?', cut short.
std::string quoted(const std::string& code)
{
    constexpr size_t SHOWN = 40;
    std::string shown;
    for (size_t i = 0; i < code.size() && i < SHOWN; ++i) {
        const unsigned char c = static_cast<unsigned char>(code[i]);
        // Control bytes and DEL become '?', so a message cannot carry line breaks or terminal
        // codes read by the scanner.
        shown += c < 0x20 || c == 0x7f ? '?' : code[i];
    }
    // Example: a 50-character code shows its first 40 characters followed by "...".
    if (code.size() > SHOWN) shown += "...";
    return "\"" + shown + "\"";
}

} // namespace

ScanDecision ScanDecision::decide(const std::string& scanned, const std::vector<DeviceBoard::Row>& rows,
                                  const WorkOrder& workOrder)
{
    ScanDecision decision;
    size_t begin = 0;
    size_t end = scanned.size();
    while (begin < end && blank(scanned[begin])) ++begin;
    while (end > begin && blank(scanned[end - 1])) --end;
    decision.code = scanned.substr(begin, end - begin);
    const std::string& code = decision.code;
    const std::string expected =
        "scan the serial of a device on the bench or a work order (matching " + workOrder.pattern() + ")";
    if (code.empty()) {
        decision.message = "nothing was scanned: " + expected;
        return decision;
    }
    if (code.size() > MAX_LENGTH) {
        decision.message = quoted(code) + " is too long for a serial or a work order (at most " +
                           std::to_string(MAX_LENGTH) + " characters): " + expected;
        return decision;
    }
    bool left = false;
    for (const DeviceBoard::Row& row : rows) {
        // Rows without a serial never match anything.
        if (row.serial.empty() || row.serial != code) continue;
        // A matching row that is not present is only noted; a later present row with the same
        // serial still wins.
        if (!row.present) {
            left = true;
            continue;
        }
        decision.kind = Kind::Flash;
        decision.path = row.path;
        decision.port = row.port;
        decision.message = "flashing device " + code + (row.port.empty() ? "" : " in port " + row.port);
        return decision;
    }
    // Serials are checked first, so a device serial that also fits the pattern flashes the device
    // rather than becoming the work order.
    if (workOrder.looksLike(code)) {
        decision.kind = Kind::WorkOrder;
        decision.message = "work order " + code + " is current: the next flashes are made for it";
        return decision;
    }
    if (left) {
        decision.message = quoted(code) + " is the serial of a device that left the bench: plug it in again to flash it";
        return decision;
    }
    decision.message = quoted(code) + " is neither the serial of a device on the bench nor a work order: " + expected;
    return decision;
}

} // namespace tavi
