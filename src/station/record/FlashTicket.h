#pragma once
#include <string>

#include "station/record/RecordStore.h"

namespace tavi {

// A flash's ticket: one text file that an operator hands on with a device
// whose flash failed. A header says what was flashed, where, when and how
// it ended, and what to do about it; the timestamped log follows.
class FlashTicket {
public:
    // What the record does not carry itself.
    struct Facts {
        std::string port;       // the physical USB port, "" when not known
        std::string release;    // the release flashed, "" when none
        std::string workOrder;  // the work order, "" when none
    };

    // The ticket of flash with its log (a line each, as kept).
    static std::string text(const RecordStore::Flash& flash, const std::string& log, const Facts& facts);
    // The name it is saved under: tavi4-ticket-SERIAL-ID.txt (the path's
    // last part when there is no serial).
    static std::string fileName(const RecordStore::Flash& flash);
    // The end of a flash: its start plus its duration ("" when either is
    // not known).
    static std::string endTime(const RecordStore::Flash& flash);
};

} // namespace tavi
