/*
 * Builds one JSON object as text. The constructor opens it with a "type" field, each adder appends
 * a key and its value in call order, and str() closes it.
 */
#include "log/JsonRecord.h"

#include "log/JsonEscape.h"

namespace tavi {

JsonRecord::JsonRecord(const std::string& type) : mBody("{")
{
    text("type", type);
}

void JsonRecord::key(const std::string& name)
{
    // Every field after the constructor's "type" gets a leading comma. The body is only "{" before
    // that first field, so the object never starts with a comma.
    if (mBody.size() > 1) mBody += ",";
    mBody += "\"" + jsonEscape(name) + "\":";
}

JsonRecord& JsonRecord::text(const std::string& name, const std::string& value)
{
    key(name);
    mBody += "\"" + jsonEscape(value) + "\"";
    return *this;
}

JsonRecord& JsonRecord::number(const std::string& name, int64_t value)
{
    key(name);
    mBody += std::to_string(value);
    return *this;
}

JsonRecord& JsonRecord::boolean(const std::string& name, bool value)
{
    key(name);
    mBody += value ? "true" : "false";
    return *this;
}

JsonRecord& JsonRecord::counts(const std::string& name, const std::vector<std::pair<std::string, int64_t>>& values)
{
    key(name);
    mBody += "{";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) mBody += ",";
        mBody += "\"" + jsonEscape(values[i].first) + "\":" + std::to_string(values[i].second);
    }
    mBody += "}";
    return *this;
}

} // namespace tavi
