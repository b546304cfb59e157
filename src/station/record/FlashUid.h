#pragma once
#include <string>

namespace tavi {

// A record's name on every station and database: a random (version 4) UUID.
class FlashUid {
public:
    // Throws when the system gives no random numbers.
    static std::string make();
};

} // namespace tavi
