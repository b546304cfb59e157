/*
 * Exact-key lookups on the parsed maps; an absent key and an empty value both come back as an
 * empty string.
 */
#include "station/http/HttpRequest.h"

namespace tavi {

std::string HttpRequest::header(const std::string& lowerName) const
{
    const auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

std::string HttpRequest::param(const std::string& name) const
{
    const auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
}

} // namespace tavi
