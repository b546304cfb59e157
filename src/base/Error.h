#pragma once
#include <string>
#include <utility>

#include "base/Cause.h"

namespace tavi {

// What went wrong: the cause, the detail text that says where and how (for
// a person, not to be parsed), and the device's own answer when it gave
// one (e.g. "FAIL! (Size)"). A default Error is a success (cause Ok).
class Error {
public:
    Error() = default;
    explicit Error(Cause cause, std::string detail = {}, std::string answer = {})
        : mCause(cause), mDetail(std::move(detail)), mAnswer(std::move(answer))
    {
    }

    Cause cause() const { return mCause; }
    bool ok() const { return mCause == Cause::Ok; }
    std::string code() const { return std::string(causeCode(mCause)); }
    std::string advice() const { return std::string(causeAdvice(mCause)); }
    const std::string& detail() const { return mDetail; }
    const std::string& answer() const { return mAnswer; }

    // The same cause with context put before the detail ("context: detail").
    Error within(const std::string& context) const
    {
        return Error(mCause, mDetail.empty() ? context : context + ": " + mDetail, mAnswer);
    }

private:
    Cause mCause = Cause::Ok;
    std::string mDetail;
    std::string mAnswer;
};

} // namespace tavi
