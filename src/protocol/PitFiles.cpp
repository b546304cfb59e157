#include "protocol/PitFiles.h"

#include <string>

#include "package/FirmwareData.h"

namespace tavi {

// Both PITs were read, checked and kept when the firmware set was listed:
// what is sent and compared is that copy, whatever the files hold now.

tavi::Expected<std::shared_ptr<std::vector<char>>> loadPitToSend(const FirmwareData& firmware)
{
    if (firmware.pitSize() < 0 || static_cast<int64_t>(firmware.pitData().size()) != firmware.pitSize()) {
        return tavi::fail(tavi::Cause::PackageUnreadable, "The PIT to send was not read when the firmware set was listed");
    }
    return std::make_shared<std::vector<char>>(firmware.pitData());
}

std::shared_ptr<std::vector<char>> loadHomeValidationPit(const FirmwareData& firmware)
{
    return std::make_shared<std::vector<char>>(firmware.homeValidationPit());
}

} // namespace tavi
