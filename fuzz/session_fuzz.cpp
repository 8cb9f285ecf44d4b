// StoredTokens::deserialize on arbitrary text: what it accepts must come back
// equal from the compact secret that serialize writes, and the page's view of
// it must be JSON that holds no token.
#include "fuzz_support.h"
#include "zelkor/commands/session.h"
#include "zelkor/common/json.h"

using zelkor::commands::SessionInfo;
using zelkor::commands::StoredTokens;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zelkor::fuzz::as_text(data, size);
  auto tokens = StoredTokens::deserialize(text);
  if (!tokens) {
    ZELKOR_FUZZ_CHECK(zelkor::fuzz::is_located_error(tokens.error()), tokens.error().message());
    return 0;
  }
  ZELKOR_FUZZ_CHECK(zelkor::fuzz::independent_parser_accepts(text), text);

  const std::string secret = tokens->serialize();
  auto again = StoredTokens::deserialize(secret);
  ZELKOR_FUZZ_CHECK(again.has_value(), secret);
  ZELKOR_FUZZ_CHECK(*again == *tokens, secret);
  ZELKOR_FUZZ_CHECK(again->serialize() == secret, secret);

  const SessionInfo info = SessionInfo::from_tokens(*tokens);
  auto page_view = zelkor::common::json::parse_value(info.serialize());
  ZELKOR_FUZZ_CHECK(page_view.has_value(), info.serialize());
  ZELKOR_FUZZ_CHECK(*page_view == info.to_json(), info.serialize());
  ZELKOR_FUZZ_CHECK(
      page_view->size() == 2 && !page_view->contains("access_token") && !page_view->contains("refresh_token"),
      info.serialize());
  return 0;
}
