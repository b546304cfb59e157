#pragma once
#include <cassert>
#include <utility>
#include <variant>

#include "base/Error.h"

namespace tavi {

// A value, or the Error that kept it from being made. Test it before
// taking either: value() of a failure and error() of a value are bugs.
template <typename T>
class Expected {
public:
    Expected(T value) : mState(std::in_place_index<0>, std::move(value)) {}
    Expected(Error error) : mState(std::in_place_index<1>, std::move(error)) { assert(!std::get<1>(mState).ok()); }

    bool ok() const { return mState.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(mState); }
    const T& value() const& { return std::get<0>(mState); }
    // Of a temporary, the value itself, moved out: a reference into a
    // temporary would dangle (for (x : f().value()) ...).
    T value() && { return std::move(std::get<0>(mState)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const { return std::get<1>(mState); }
    // The value moved out, or fallback on a failure.
    T valueOr(T fallback) && { return ok() ? std::move(value()) : std::move(fallback); }

private:
    std::variant<T, Error> mState;
};

// Success or the Error: an Error whose cause is Ok is success.
template <>
class Expected<void> {
public:
    Expected() = default;
    Expected(Error error) : mError(std::move(error)) {}

    bool ok() const { return mError.ok(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return mError; }

private:
    Error mError;
};

using Status = Expected<void>;

// A failure of the given cause, for returning as any Expected.
inline Error fail(Cause cause, std::string detail = {}, std::string answer = {})
{
    return Error(cause, std::move(detail), std::move(answer));
}

} // namespace tavi
