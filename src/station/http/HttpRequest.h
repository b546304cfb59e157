#pragma once
#include <map>
#include <string>

namespace tavi {

// A request as the routes see it: header names in lower case.
struct HttpRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> query;
    std::map<std::string, std::string> headers;
    std::string body;
    // The header's value ("" when absent); lowerName in lower case.
    std::string header(const std::string& lowerName) const;
    // The query parameter's value ("" when absent).
    std::string param(const std::string& name) const;
};

} // namespace tavi
