/*
 * Streams the history as CSV through a libmicrohttpd callback response. start allocates the export
 * state and queues the response, read hands out the header first and then one csvPage at a time,
 * and release frees the state when the library is done with it.
 */
#include "station/http/CsvExport.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <microhttpd.h>

#include "station/http/ResponseHeaders.h"
#include "station/record/RecordCodec.h"

namespace tavi {

int CsvExport::start(MHD_Connection* connection, const RecordStore& history, const RecordStore::Filter& filter,
                     bool withStation)
{
    auto* state = new CsvExport;
    state->mHistory = &history;
    state->mFilter = filter;
    state->mWithStation = withStation;
    MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 64 * 1024, &CsvExport::read, state,
                                                                &CsvExport::release);
    if (response == nullptr) {
        // Without a response nothing owns state, so it is freed here; once the response exists,
        // release owns it.
        delete state;
        return MHD_NO;
    }
    ResponseHeaders::streamed(response, "text/csv; charset=utf-8");
    MHD_add_response_header(response, "Content-Disposition", "attachment; filename=\"tavi4-history.csv\"");
    const MHD_Result queued = MHD_queue_response(connection, 200, response);
    // The local reference is dropped after queueing; the queued response stays alive until it is
    // sent.
    MHD_destroy_response(response);
    return queued;
}

ssize_t CsvExport::read(void* cls, uint64_t, char* buffer, size_t max)
{
    auto* e = static_cast<CsvExport*>(cls);
    if (e->mPending.empty()) {
        if (!e->mStarted) {
            e->mPending = RecordCodec::header(e->mWithStation);
            e->mStarted = true;
        } else {
            // After the header, each refill asks the store for the next page; a failed page ends
            // the response with an error, and an empty one ends the stream.
            tavi::Expected<std::string> page = e->mHistory->csvPage(e->mFilter, e->mBelow);
            if (!page) return MHD_CONTENT_READER_END_WITH_ERROR;
            e->mPending = std::move(*page);
        }
        if (e->mPending.empty()) return MHD_CONTENT_READER_END_OF_STREAM;
    }
    // A page larger than max is handed out over several calls, with the rest kept in mPending.
    const size_t n = std::min(max, e->mPending.size());
    std::memcpy(buffer, e->mPending.data(), n);
    e->mPending.erase(0, n);
    return static_cast<ssize_t>(n);
}

void CsvExport::release(void* cls) { delete static_cast<CsvExport*>(cls); }

} // namespace tavi
