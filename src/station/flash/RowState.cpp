/*
 * Maps each row state to the lowercase name the page uses, and falls back to "idle" for a value
 * outside the enum.
 */
#include "station/flash/RowState.h"

namespace tavi {

const char* rowStateName(RowState state)
{
    switch (state) {
    case RowState::Idle: return "idle";
    case RowState::Flashing: return "flashing";
    case RowState::Done: return "done";
    case RowState::Failed: return "failed";
    case RowState::Unusable: return "unusable";
    }
    return "idle";
}

} // namespace tavi
