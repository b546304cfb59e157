#pragma once
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "station/record/HistoryStore.h"

namespace tavi {

// A history a test needs open: its failure ends the test with the detail.
inline std::unique_ptr<HistoryStore> openHistory(const std::string& path,
                                                 std::chrono::milliseconds busyTimeout = std::chrono::milliseconds(5000),
                                                 const std::string& stationName = "")
{
    tavi::Expected<std::unique_ptr<HistoryStore>> store = HistoryStore::open(path, busyTimeout, stationName);
    if (!store) throw std::runtime_error(store.error().code() + ": " + store.error().detail());
    return std::move(*store);
}

} // namespace tavi
