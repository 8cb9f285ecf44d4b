// validate_manifest_path on arbitrary path texts, against the rule written
// out plainly: no leading "/" or "\", no drive letter and ":", no ".."
// component between any "/" or "\", no NUL. A refusal names the path as
// given, each control character written as a backslash, "u" and four hex
// digits, everything else (a backslash too) unchanged.
#include <fmt/format.h>

#include "fuzz_support.h"
#include "zelkor/patch/manifest.h"

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool joinable(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return false;
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return false;
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string named(std::string_view path) {
  std::string out;
  for (char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    out += byte < 0x20 || byte == 0x7f ? fmt::format("\\u{:04x}", byte) : std::string(1, c);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path = zelkor::fuzz::as_text(data, size);
  auto verdict = zelkor::patch::validate_manifest_path(path);
  ZELKOR_FUZZ_CHECK(verdict.has_value() == joinable(path), path);
  if (!verdict) {
    const std::string expected = "invalid manifest path: " + named(path);
    ZELKOR_FUZZ_CHECK(verdict.error().message() == expected, verdict.error().message());
  }
  return 0;
}
