// api_error_message on arbitrary answer bodies, judged against nlohmann's
// parser: the "error" member of a JSON object (a string as it is, any other
// value as JSON), else the body, else "Request failed". The dynamic reader and
// writer it uses must also agree with themselves: a value written compact
// reads back equal.
#include "fuzz_support.h"
#include "zelkor/commands/api_client.h"
#include "zelkor/common/json.h"
#include "zelkor/common/utf8.h"

namespace json = zelkor::common::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = zelkor::fuzz::as_text(data, size);
  const std::string message = zelkor::commands::api_error_message(body);

  auto ours = json::parse_value(body);
  if (ours) {
    ZELKOR_FUZZ_CHECK(zelkor::fuzz::independent_parser_accepts(body), body);
    const std::string compact = json::write(*ours);
    auto again = json::parse_value(compact);
    ZELKOR_FUZZ_CHECK(again.has_value(), compact);
    ZELKOR_FUZZ_CHECK(*again == *ours, compact);
  } else {
    ZELKOR_FUZZ_CHECK(zelkor::fuzz::is_located_error(ours.error()), ours.error().message());
  }

  if (body.empty()) {
    ZELKOR_FUZZ_CHECK(message == "Request failed", message);
    return 0;
  }
  // The reference reading. Our reader refuses a byte-order mark and a NUL
  // byte and nests at most a few hundred levels; nlohmann takes a mark, ends
  // the text at a NUL and nests without limit, so those bodies are not compared.
  if (!zelkor::common::is_valid_utf8(body) || body.starts_with("\xEF\xBB\xBF")) return 0;
  if (body.find('\0') != std::string_view::npos) return 0;
  if (!ours && ours.error().message().starts_with("recursion limit exceeded")) return 0;
  const nlohmann::json reference = nlohmann::json::parse(body, nullptr, false);
  if (reference.is_discarded() || !reference.is_object() || !reference.contains("error")) {
    ZELKOR_FUZZ_CHECK(message == body, message);
    return 0;
  }
  const nlohmann::json& error = reference["error"];
  if (error.is_string()) {
    ZELKOR_FUZZ_CHECK(message == error.get<std::string>(), message);
  } else {
    auto written = json::parse_value(message);
    ZELKOR_FUZZ_CHECK(written.has_value() && *written == error, message);
  }
  return 0;
}
