// Shared pieces of the libFuzzer targets: the input as text and invariant
// checks that abort with a readable report, so libFuzzer keeps the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "zelkor/common/error.h"
#include "zelkor/common/files.h"
#include "zelkor/common/utf8.h"

namespace zelkor::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void violated(const char* what, std::string_view detail) {
  std::fprintf(stderr, "invariant violated: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Every reader error names what went wrong and where: " at line {L} column {C}".
inline bool is_located_error(const common::Error& error) {
  const std::string& text = error.message();
  const auto at = text.rfind(" at line ");
  if (at == std::string::npos || at == 0) return false;
  const auto column = text.find(" column ", at + 9);
  if (column == std::string::npos || column == at + 9) return false;
  for (std::size_t i = at + 9; i < column; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  if (column + 8 == text.size()) return false;
  for (std::size_t i = column + 8; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// A document our strict reader accepts must be JSON to an independent parser
// too. Only UTF-8 input is compared: the callers check the encoding first.
// Numbers beyond the range of a double are the one difference allowed: ours
// checks the range of the numbers it reads into members and lets those it
// skips (under unknown keys) pass unchecked, nlohmann checks every number.
inline bool independent_parser_accepts(std::string_view text) {
  if (!common::is_valid_utf8(text)) return true;
  try {
    (void)nlohmann::json::parse(text);
    return true;
  } catch (const nlohmann::json::out_of_range& error) {
    return std::string_view(error.what()).find("number overflow") != std::string_view::npos;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace zelkor::fuzz

#define ZELKOR_FUZZ_CHECK(condition, detail)                          \
  do {                                                                \
    if (!(condition)) ::zelkor::fuzz::violated(#condition, (detail)); \
  } while (0)
