#pragma once
#include <string>

namespace tavi {

// What ties a flash to the line's paperwork: the release it flashed
// (name@version, "" without one) and the work order it was done under
// ("" without one). Taken when the flash starts and kept with its record.
struct FlashTrace {
    std::string release;
    std::string workOrder;
};

} // namespace tavi
