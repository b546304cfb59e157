#include "station/LogCapture.h"

#include <nlohmann/json.hpp>

#include "log/Log.h"

LogCapture::LogCapture(LineSink lines, ProgressSink progress) : mLines(std::move(lines)), mProgress(std::move(progress))
{
    Log::set_callback([this](const std::string& json) { record(json); });
    Log::set_line_callback([this](const std::string&, const std::string& line) { mLines(line); });
}

LogCapture::~LogCapture()
{
    Log::set_line_callback(nullptr);
    Log::set_callback(nullptr);
}

void LogCapture::record(const std::string& json)
{
    const nlohmann::json record = nlohmann::json::parse(json, nullptr, false);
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
