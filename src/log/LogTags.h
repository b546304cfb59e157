#pragma once

// The tag of the lines printed while packages are checked and listed. The
// firmware set prints under it, and so do the format readers and checks it
// calls, which sit below it and cannot name it.
inline constexpr char FIRMWARE_SET_TAG[] = "FirmwareData";
