#pragma once

namespace tavi {

// Command ids of the request packets.
enum class RequestCommand : int {
    Connection = 100,
    Pit = 101,
    FileTransfer = 102,
    Close = 103,
    DeviceInfo = 105,
};

// The command's id as a request packet carries it.
constexpr int commandId(RequestCommand command)
{
    return static_cast<int>(command);
}

} // namespace tavi
