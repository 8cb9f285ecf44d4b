// rewrite_cdn_url on arbitrary API bases and addresses, against the rule
// written out step by step. The input is the base, a line feed, then the
// address; without a line feed it is an address under the built-in base.
#include "fuzz_support.h"
#include "zelkor/commands/settings.h"
#include "zelkor/commands/update_job.h"

namespace {

using zelkor::commands::DEFAULT_CONTENT_HOST;

std::string replace_every(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit; (hit = text.find(from, at)) != std::string_view::npos; at = hit + from.size()) {
    out.append(text.substr(at, hit - at));
    out.append(to);
  }
  out.append(text.substr(at));
  return out;
}

std::string expected_rewrite(std::string_view api_base, std::string_view url) {
  const std::string host(DEFAULT_CONTENT_HOST);
  if (url.empty()) return {};
  if (url.find(host) == std::string_view::npos) return std::string(url);
  std::string base(api_base);
  while (!base.empty() && base.back() == '/') base.pop_back();
  for (const std::string& prefix : {"https://" + host + "/", "http://" + host + "/"}) {
    if (url.starts_with(prefix)) return base + "/cdn/" + std::string(url.substr(prefix.size()));
  }
  const std::string once = replace_every(url, "https://" + host, base + "/cdn");
  return replace_every(once, "http://" + host, base + "/cdn");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = zelkor::fuzz::as_text(data, size);
  const std::size_t split = input.find('\n');
  const bool whole = split == std::string_view::npos;
  const std::string_view api_base = whole ? zelkor::commands::kBuiltInApiBase : input.substr(0, split);
  const std::string_view url = whole ? input : input.substr(split + 1);

  const std::string rewritten = zelkor::commands::rewrite_cdn_url(api_base, url);
  const std::string expected = expected_rewrite(api_base, url);
  ZELKOR_FUZZ_CHECK(rewritten == expected, rewritten + "\nexpected\n" + expected);
  return 0;
}
