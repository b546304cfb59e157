#pragma once

// Command ids of the request packets.
enum RequestCommand : int {
    Connection = 100,
    Pit = 101,
    FileTransfer = 102,
    Close = 103,
    DeviceInfo = 105,
};
