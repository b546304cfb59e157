/*
 * Builds whole responses for the loop to send; json serialises through Wire::dump, and refuse
 * wraps its reason as an object, e.g. refuse(413, "x") gives {"error": "x"}.
 */
#include "station/http/HttpResponse.h"

#include "station/http/Wire.h"

namespace tavi {

HttpResponse HttpResponse::json(int status, const nlohmann::json& body)
{
    HttpResponse res;
    res.status = status;
    res.contentType = "application/json";
    res.body = Wire::dump(body);
    return res;
}

HttpResponse HttpResponse::refuse(int status, const std::string& why) { return json(status, {{"error", why}}); }

HttpResponse HttpResponse::text(int status, const std::string& body)
{
    HttpResponse res;
    res.status = status;
    res.contentType = "text/plain";
    res.body = body;
    return res;
}

} // namespace tavi
