/*
 * Adds the shared headers to libmicrohttpd responses: whole answers get the full set, with a
 * content policy limiting sources to the station's own origin plus data images, while streamed
 * answers get only their type, no-store and nosniff, the type being passed in because the loop
 * sets it only for whole answers.
 */
#include "station/http/ResponseHeaders.h"

#include <microhttpd.h>

namespace tavi {

void ResponseHeaders::whole(MHD_Response* response)
{
    MHD_add_response_header(response, "Cache-Control", "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "X-Frame-Options", "DENY");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(response, "Content-Security-Policy",
                            "default-src 'self'; connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
}

void ResponseHeaders::streamed(MHD_Response* response, const char* contentType)
{
    MHD_add_response_header(response, "Content-Type", contentType);
    MHD_add_response_header(response, "Cache-Control", "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
}

} // namespace tavi
