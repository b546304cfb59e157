#pragma once
#include <memory>
#include <vector>

#include "base/Expected.h"

namespace tavi {

class FirmwareData;

// The PITs a download run uses, as read when the firmware set was listed.

// The mPitSize bytes of the PIT to send; package_unreadable when they were
// not read.
tavi::Expected<std::shared_ptr<std::vector<char>>> loadPitToSend(const FirmwareData& firmware);

// The bytes of the -V PIT.
std::shared_ptr<std::vector<char>> loadHomeValidationPit(const FirmwareData& firmware);

} // namespace tavi
