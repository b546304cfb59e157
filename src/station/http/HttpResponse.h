#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace tavi {

// A whole answer: status, type, body and the headers of its own.
struct HttpResponse {
    int status = 200;
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

    // A JSON body.
    static HttpResponse json(int status, const nlohmann::json& body);
    // {"error": why}
    static HttpResponse refuse(int status, const std::string& why);
    // A plain text body.
    static HttpResponse text(int status, const std::string& body);
};

} // namespace tavi
