/*
 * Routes the log through record for the capture's lifetime, saving the previous callback, record
 * mode and device, and restoring them in reverse order in the destructor. record sends integer
 * "progress" values to the progress sink and any other text value to the line sink.
 */
#include "station/LogCapture.h"

#include <nlohmann/json.hpp>

LogCapture::LogCapture(const std::string& device, LineSink lines, ProgressSink progress)
    : mLines(std::move(lines)), mProgress(std::move(progress)), mPreviousCallback(Log::get_callback()),
      mPreviousRecordMode(Log::recordMode()), mPreviousDevice(Log::device())
{
    Log::set_callback([this](const std::string& json) { record(json); });
    Log::setDevice(device);
    Log::setRecordMode(true);
}

LogCapture::~LogCapture()
{
    Log::setRecordMode(mPreviousRecordMode);
    Log::setDevice(mPreviousDevice);
    Log::set_callback(mPreviousCallback);
}

void LogCapture::record(const std::string& json)
{
    const nlohmann::json record = nlohmann::json::parse(json, nullptr, false);
    // Malformed records and records without "value" are ignored.
    if (!record.is_object()) return;
    const std::string type = record.value("type", "");
    const auto value = record.find("value");
    if (value == record.end()) return;
    if (type == "progress" && value->is_number_integer()) {
        mProgress(value->get<int>());
    } else if (value->is_string()) {
        mLines(value->get<std::string>());
    }
}
