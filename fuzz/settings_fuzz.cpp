// parse_settings on arbitrary text: what it accepts must come back equal from
// the file text that settings_text writes.
#include "fuzz_support.h"
#include "zelkor/commands/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zelkor::fuzz::as_text(data, size);
  auto settings = zelkor::commands::parse_settings(text);
  if (!settings) {
    ZELKOR_FUZZ_CHECK(zelkor::fuzz::is_located_error(settings.error()), settings.error().message());
    return 0;
  }
  ZELKOR_FUZZ_CHECK(zelkor::fuzz::independent_parser_accepts(text), text);

  const std::string file_text = zelkor::commands::settings_text(*settings);
  auto again = zelkor::commands::parse_settings(file_text);
  ZELKOR_FUZZ_CHECK(again.has_value(), file_text);
  ZELKOR_FUZZ_CHECK(*again == *settings, file_text);
  ZELKOR_FUZZ_CHECK(zelkor::commands::settings_text(*again) == file_text, file_text);
  return 0;
}
