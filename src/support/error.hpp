#pragma once
// Errors as values: a message plus the chain of context messages that were wrapped around it.

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace support {

class Error {
public:
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }
    // A failure of the system, with the errno value behind it.
    Error(std::string message, int system_code) : system_code_(system_code) {
        chain_.push_back(std::move(message));
    }

    // The outermost message: what a boundary (command line, HTTP answer, player) shows.
    const std::string& message() const { return chain_.back(); }

    // Every message, innermost (the original cause) first.
    const std::vector<std::string>& chain() const { return chain_; }

    // Wraps the error in a new outermost message.
    Error context(std::string message) && {
        chain_.push_back(std::move(message));
        return std::move(*this);
    }

    // "outer: inner: cause", for logs and debugging.
    std::string full_text() const;

    // The errno value of a system failure; 0 when the error did not come from the system.
    int system_code() const { return system_code_; }

private:
    std::vector<std::string> chain_;
    int system_code_ = 0;
};

template <class T> using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

} // namespace support

// Early return of a failed result from the enclosing function, like an `?` operator.
// PW_TRY(expr) yields the success value; PW_CHECK(expr) is for results without a value.
#define PW_TRY(...)                                                                                           \
    ({                                                                                                        \
        auto&& pw_try_result_ = (__VA_ARGS__);                                                                \
        if (!pw_try_result_) return std::unexpected(std::move(pw_try_result_).error());                     \
        std::move(*pw_try_result_);                                                                           \
    })

#define PW_CHECK(...)                                                                                         \
    do {                                                                                                      \
        auto&& pw_check_result_ = (__VA_ARGS__);                                                              \
        if (!pw_check_result_) return std::unexpected(std::move(pw_check_result_).error());                 \
    } while (0)
