#pragma once
#include <exception>
#include <string>

// The program's exception: one message, possibly empty. An empty message
// means the failure has already been reported or there is nothing to add.
class TaviException : public std::exception {
public:
    TaviException() = default;
    explicit TaviException(const std::string& message) : mMessage(message) {}
    ~TaviException() override = default;
    const char* what() const noexcept override { return mMessage.c_str(); }

private:
    std::string mMessage;
};
