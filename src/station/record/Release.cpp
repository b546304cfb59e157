/*
 * Answers lookups over a release's models and packages, checks the name@version id, and converts a
 * release to and from JSON. fromJson is strict: it reports any missing or mistyped required field
 * as ReleaseUnusable. packagesFromText, used for stored package arrays, is lenient and fills gaps
 * with empty values. packagesText reuses toJson, so both directions share one package shape.
 */
#include "station/record/Release.h"

#include <algorithm>
#include <cctype>

namespace tavi {

bool Release::hasModel(const std::string& model) const
{
    return std::find(models.begin(), models.end(), model) != models.end();
}

const Release::Package* Release::package(const std::string& slot) const
{
    // The first package with the slot wins. The pointer points into packages and stays good only
    // while that vector is not changed.
    for (const Package& p : packages)
        if (p.slot == slot) return &p;
    return nullptr;
}

bool Release::validPart(const std::string& part)
{
    // A part is 1 to 100 characters, each a letter, a digit, '.', '_', '-' or '+', and it may be
    // neither . nor .. on its own.
    if (part.empty() || part.size() > 100) return false;
    for (char c : part)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-' && c != '+') return false;
    return part != "." && part != "..";
}

bool Release::parseId(const std::string& text, std::string& name, std::string& version)
{
    const size_t at = text.find('@');
    if (at == std::string::npos) return false;
    name = text.substr(0, at);
    version = text.substr(at + 1);
    return validPart(name) && validPart(version);
}

nlohmann::json Release::toJson() const
{
    nlohmann::json list = nlohmann::json::array();
    for (const Package& p : packages)
        list.push_back({{"slot", p.slot}, {"file", p.file}, {"sha256", p.sha256}, {"size", p.size}});
    return {{"name", name},       {"version", version},    {"packages", list}, {"models", models},
            {"notes", notes},     {"published", published}, {"publishedBy", publishedBy}};
}

tavi::Expected<Release> Release::fromJson(const nlohmann::json& item)
{
    try {
        // at throws when a required key is missing, and get throws when its type differs; each
        // such error reaches the catch below with its message.
        if (!item.is_object()) throw std::runtime_error("not a JSON object");
        Release r;
        r.name = item.at("name").get<std::string>();
        r.version = item.at("version").get<std::string>();
        for (const auto& p : item.at("packages"))
            r.packages.push_back({p.at("slot").get<std::string>(), p.at("file").get<std::string>(),
                                  p.at("sha256").get<std::string>(), p.at("size").get<int64_t>()});
        r.models = item.at("models").get<std::vector<std::string>>();
        r.notes = item.value("notes", "");
        r.published = item.value("published", "");
        r.publishedBy = item.value("publishedBy", "");
        // The name and version are checked only after every field has been read, so a missing or
        // mistyped field is reported before a bad name.
        if (!validPart(r.name) || !validPart(r.version)) throw std::runtime_error("not a release name and version");
        return r;
    } catch (const std::exception& e) {
        return tavi::fail(tavi::Cause::ReleaseUnusable, e.what());
    }
}

std::string Release::packagesText(const std::vector<Package>& packages)
{
    Release r;
    r.packages = packages;
    return r.toJson()["packages"].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<Release::Package> Release::packagesFromText(const std::string& text)
{
    std::vector<Package> packages;
    const nlohmann::json list = nlohmann::json::parse(text, nullptr, false);
    if (!list.is_array()) return packages;
    for (const auto& p : list) {
        if (!p.is_object()) continue;
        // Any key that is missing gives an empty text or a size of 0, and an item that is not an
        // object is skipped.
        packages.push_back({p.value("slot", ""), p.value("file", ""), p.value("sha256", ""), p.value("size", int64_t{0})});
    }
    return packages;
}

} // namespace tavi
