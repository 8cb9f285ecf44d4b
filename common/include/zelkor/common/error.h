// Errors that cross module boundaries: a message with an optional cause chain.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace zelkor::common {

// What a caller may branch on, besides the text: most errors are `other`.
enum class ErrorKind {
  other,
  task_stopped,        // a task was stopped at one of its waits
  transfer_cancelled,  // an HTTP transfer was ended by a stop request
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::other) : message_(std::move(message)), kind_(kind) {}

  // The operating system's text for an errno value: "{message} (os error {code})".
  static Error os(int code);
  // The same for the current errno.
  static Error last_os();

  // The outermost message alone, without its causes.
  const std::string& message() const { return message_; }
  // The lower error this one wraps, or null.
  const Error* cause() const { return cause_.get(); }
  // The errno this error (not its causes) was made from, or 0.
  int os_code() const { return os_code_; }
  // The kind of this error (not of its causes): a context wraps it as `other`.
  ErrorKind kind() const { return kind_; }

  // Wraps this error in a context message; the old error becomes the cause.
  Error context(std::string message) &&;
  Error context(std::string message) const&;

  // Every message of the chain, outermost first, joined by ": " (for diagnostics).
  std::string chain() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  int os_code_ = 0;
  ErrorKind kind_ = ErrorKind::other;
};

// A value or the Error that took its place. A std::expected that the compiler
// refuses to see dropped: a deliberate drop is written (void)call(), with the
// reason beside it.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(Base base) : Base(std::move(base)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

// A name as given (a path, an id) for an error text: control characters,
// which cannot be shown, become a backslash, "u" and four lower-case hex digits; every
// other character, a backslash included, stays as it is.
std::string shown(std::string_view text);

}  // namespace zelkor::common

// Unwraps a Result or returns its error from the enclosing function.
// (GNU statement expression: supported by g++ and clang.)
#define ZELKOR_TRY(...)                                              \
  __extension__({                                                    \
    auto&& zelkor_try_result_ = (__VA_ARGS__);                       \
    if (!zelkor_try_result_) [[unlikely]]                            \
      return std::unexpected(std::move(zelkor_try_result_).error()); \
    std::move(zelkor_try_result_).value();                           \
  })

// The same for coroutines: unwraps a Result or co_returns its error.
#define ZELKOR_CO_TRY(...)                                                 \
  __extension__({                                                          \
    auto&& zelkor_try_result_ = (__VA_ARGS__);                             \
    if (!zelkor_try_result_) [[unlikely]]                                  \
      co_return std::unexpected(std::move(zelkor_try_result_).error());    \
    std::move(zelkor_try_result_).value();                                 \
  })
