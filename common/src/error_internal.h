// Internal helpers of the error type.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "zelkor/common/error.h"

namespace zelkor::common {

// Wraps the error of a failed result in a context message.
template <class T>
Result<T> with_context(Result<T> result, std::string_view message) {
  if (!result) return std::unexpected(std::move(result).error().context(std::string(message)));
  return result;
}

}  // namespace zelkor::common
