#include "zelkor/common/error.h"

#include <cerrno>
#include <cstring>

namespace zelkor::common {

Error Error::os(int code) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  Error error(fmt::format("{} (os error {})", text, code));
  error.os_code_ = code;
  return error;
}

Error Error::last_os() { return os(errno); }

Error Error::context(std::string message) && {
  Error outer(std::move(message));
  outer.cause_ = std::make_shared<const Error>(std::move(*this));
  return outer;
}

Error Error::context(std::string message) const& { return Error(*this).context(std::move(message)); }

std::string Error::chain() const {
  std::string text = message_;
  for (const Error* e = cause(); e != nullptr; e = e->cause()) {
    text += ": ";
    text += e->message_;
  }
  return text;
}

}  // namespace zelkor::common
