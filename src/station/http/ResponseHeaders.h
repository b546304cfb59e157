#pragma once
struct MHD_Response;

namespace tavi {

// The headers every answer of the station carries.
class ResponseHeaders {
public:
    // A whole answer: no caching, no sniffing, no framing, no referrer, the
    // page's content policy.
    static void whole(MHD_Response* response);
    // A streamed answer (the event stream, the CSV export): its type, no
    // caching, no sniffing.
    static void streamed(MHD_Response* response, const char* contentType);
};

} // namespace tavi
