#pragma once

namespace tavi {

// Where a device's row on the board stands.
enum class RowState {
    Idle,      // attached, can be flashed
    Flashing,  // a flash runs
    Done,      // the last flash ended well
    Failed,    // the last flash failed
    Unusable,  // attached, but the station cannot open it
};

// The state's name as the page and the tests know it ("idle", ...).
const char* rowStateName(RowState state);

} // namespace tavi
