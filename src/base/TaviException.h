#pragma once
#include <exception>
#include <string>

#include "base/Cause.h"

namespace tavi {

// The program's exception: one message, possibly empty, and the cause it
// stands for. An empty message means the failure has already been reported
// or there is nothing to add. Thrown only where the failure cannot be
// handled where it happens (a read deep inside an image's data path); the
// run that catches it returns the cause as a tavi::Error.
class TaviException : public std::exception {
public:
    TaviException() = default;
    explicit TaviException(const std::string& message) : mMessage(message) {}
    TaviException(tavi::Cause cause, const std::string& message) : mMessage(message), mCause(cause) {}
    ~TaviException() override = default;
    const char* what() const noexcept override { return mMessage.c_str(); }
    tavi::Cause cause() const { return mCause; }

private:
    std::string mMessage;
    tavi::Cause mCause = tavi::Cause::Unexpected;
};

} // namespace tavi
