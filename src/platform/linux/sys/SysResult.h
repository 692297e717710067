#pragma once

// The one way a Linux-layer operation says it failed: the errno it saw (0 when the cause is
// not a system call) and a short message naming what was being done. Seams that mirror a
// platform signature keep theirs; everything beneath them answers a SysResult.

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace platform {

struct SysError {
    int code = 0;
    std::string message;

    // "what: strerror(code)", or just what when no errno applies.
    [[nodiscard]] std::string describe() const {
        if (code == 0) return message;
        return message + ": " + std::strerror(code);
    }
    // Captures the current errno with a note of what failed.
    [[nodiscard]] static SysError fromErrno(std::string what) { return SysError{errno, std::move(what)}; }
};

template <typename T>
class [[nodiscard]] SysResult {
public:
    SysResult(T value) : state_(std::move(value)) {}
    SysResult(SysError error) : state_(std::move(error)) {}

    [[nodiscard]] bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    [[nodiscard]] T& value() { return std::get<0>(state_); }
    [[nodiscard]] const T& value() const { return std::get<0>(state_); }
    [[nodiscard]] T* operator->() { return &value(); }
    [[nodiscard]] const T* operator->() const { return &value(); }
    [[nodiscard]] T& operator*() { return value(); }
    [[nodiscard]] const T& operator*() const { return value(); }
    [[nodiscard]] const SysError& error() const { return std::get<1>(state_); }

private:
    std::variant<T, SysError> state_;
};

// An operation with no value to answer.
template <>
class [[nodiscard]] SysResult<void> {
public:
    SysResult() = default;
    SysResult(SysError error) : error_(std::move(error)) {}

    [[nodiscard]] bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    [[nodiscard]] const SysError& error() const { return *error_; }

private:
    std::optional<SysError> error_;
};

using SysStatus = SysResult<void>;

}  // namespace platform
