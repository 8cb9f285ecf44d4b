/*
 * Builds errors from OS error codes, wraps an error as the cause of a new outer message, flattens
 * that cause chain into one line, and escapes control bytes so text can be shown safely on one
 * line.
 */
#include "zelkor/common/error.h"

#include <cerrno>

#include "zelkor/common/os.h"

namespace zelkor::common {

Error Error::os(int code) {
  Error error(fmt::format("{} (os error {})", os_error_text(code), code));
  error.os_code_ = code;
  return error;
}

Error Error::last_os() { return os(errno); }

Error Error::context(std::string message) && {
  Error outer(std::move(message));
  // The old error moves into a shared, immutable cause, so copies of the outer error share one
  // chain.
  outer.cause_ = std::make_shared<const Error>(std::move(*this));
  return outer;
}

// Copies first, so the caller's error stays untouched, then reuses the rvalue overload.
Error Error::context(std::string message) const& { return Error(*this).context(std::move(message)); }

std::string Error::chain() const {
  std::string text = message_;
  // Example: outer "a" with cause "b" with cause "c" gives "a: b: c".
  for (const Error* e = cause(); e != nullptr; e = e->cause()) {
    text += ": ";
    text += e->message_;
  }
  return text;
}

std::string shown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\u{:04x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace zelkor::common
