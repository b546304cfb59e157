#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tavi {

// One JSON object on one line, built field by field in the order given:
// text values are escaped (control bytes included), so the record is valid
// JSON whatever the text holds.
class JsonRecord {
public:
    // A record whose first field is "type".
    explicit JsonRecord(const std::string& type);

    JsonRecord& text(const std::string& name, const std::string& value);
    JsonRecord& number(const std::string& name, int64_t value);
    JsonRecord& boolean(const std::string& name, bool value);
    // An object of counts, e.g. "failures":{"device_timeout":2}.
    JsonRecord& counts(const std::string& name, const std::vector<std::pair<std::string, int64_t>>& values);

    // The object, without a newline.
    std::string str() const { return mBody + "}"; }

private:
    void key(const std::string& name);

    std::string mBody;
};

} // namespace tavi
