#pragma once

namespace tavi {

// The tag of the lines reported while packages are checked and listed. The
// firmware set reports under it, and so do the format readers and checks it
// calls, which sit below it and cannot name it.
inline constexpr char FIRMWARE_SET_TAG[] = "FirmwareData";

} // namespace tavi
