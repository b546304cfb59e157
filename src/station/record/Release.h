#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/Expected.h"

namespace tavi {

// A release: a named, versioned firmware set a line lead publishes. Per
// slot the package's file name, its SHA-256 and size; the device models
// it is for; notes; when and by whom it was published. Once published it
// never changes: a new version is published instead.
class Release {
public:
    struct Package {
        std::string slot;    // BL, AP, CP, CSC, UMS
        std::string file;    // the file name in a station's firmware folder
        std::string sha256;  // lower-case hexadecimal
        int64_t size = 0;
    };

    std::string name;
    std::string version;
    std::vector<Package> packages;
    std::vector<std::string> models;
    std::string notes;
    std::string published;    // UTC, ISO 8601
    std::string publishedBy;

    // name@version: how a release is named everywhere (records, options).
    std::string id() const { return name + "@" + version; }
    bool empty() const { return name.empty(); }
    bool hasModel(const std::string& model) const;
    const Package* package(const std::string& slot) const;

    // Splits NAME@VERSION; false when text is not of that form (the name
    // and the version each one or more of letters, digits and ._-+).
    static bool parseId(const std::string& text, std::string& name, std::string& version);
    static bool validPart(const std::string& part);

    nlohmann::json toJson() const;
    // A release of toJson's form; release_unusable with the reason when it
    // is not.
    static tavi::Expected<Release> fromJson(const nlohmann::json& item);
    // The packages and models as the line's database keeps them (JSON
    // arrays) and back.
    static std::string packagesText(const std::vector<Package>& packages);
    static std::vector<Package> packagesFromText(const std::string& text);
};

} // namespace tavi
