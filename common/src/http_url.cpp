/*
 * Reads addresses with libcurl's URL API and decides whether a redirect is followed. parse_url
 * makes a handle and sets the whole text on it. resolve_url sets the location on a handle that
 * already holds the base, so libcurl resolves a relative location against that base. origin_of
 * lower-cases the scheme, host and port, and redirect_allowed compares the origins of the
 * redirecting page and of the resolved target with the policy's rules. normal_url hands back the
 * address as libcurl writes it after reading it.
 */
#include <fmt/format.h>

#include <utility>

#include "http_internal.h"
#include "http_url_internal.h"

namespace zelkor::common::http {

namespace {

// A part that is missing or cannot be read gives none. Only the ASCII letters A to Z are lowered;
// any other byte passes unchanged.
std::optional<std::string> lower_part(CURLU* url, CURLUPart which, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

std::optional<Origin> origin_of_url(std::string_view address) {
  auto url = parse_url(address);
  if (!url) return std::nullopt;
  return origin_of(url->get());
}

}  // namespace

std::expected<UrlHandle, CURLUcode> parse_url(std::string_view text) {
  UrlHandle url(curl_url());
  if (!url) return std::unexpected(CURLUE_OUT_OF_MEMORY);
  // curl_url_set takes a zero-terminated string, and a string_view need not end in one, so the
  // text is copied first.
  const std::string owned(text);
  if (const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0); code != CURLUE_OK) {
    return std::unexpected(code);
  }
  return url;
}

std::expected<UrlHandle, CURLUcode> resolve_url(std::string_view base, std::string_view location) {
  auto url = parse_url(base);
  if (!url) return url;
  const std::string owned(location);
  if (const CURLUcode code = curl_url_set(url->get(), CURLUPART_URL, owned.c_str(), 0); code != CURLUE_OK) {
    return std::unexpected(code);
  }
  return url;
}

std::optional<Origin> origin_of(CURLU* url) {
  auto scheme = lower_part(url, CURLUPART_SCHEME, 0);
  auto host = lower_part(url, CURLUPART_HOST, 0);
  auto port = lower_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{std::move(*scheme), std::move(*host), std::move(*port)};
}

bool redirect_allowed(const Origin& request_origin, std::string_view from_url, std::string_view location,
                      Redirects policy) {
  const std::optional<Origin> from = origin_of_url(from_url);
  auto resolved = resolve_url(from_url, location);
  const std::optional<Origin> to = resolved ? origin_of(resolved->get()) : std::nullopt;
  if (!from || !to) return false;
  if (to->scheme != "http" && to->scheme != "https") return false;
  // Only a step down from https is refused; a redirect from http to https is allowed.
  if (from->scheme == "https" && to->scheme != "https") return false;
  // Each hop is compared with the origin of the request's own address, not with the page that
  // redirected.
  if (policy == Redirects::same_origin && !(*to == request_origin)) return false;
  return true;
}

bool redirect_allowed(std::string_view request_url, std::string_view from_url, std::string_view location,
                      Redirects policy) {
  // When global_init reports failure, nothing is followed.
  if (!global_init()) return false;
  const std::optional<Origin> origin = origin_of_url(request_url);
  return origin && redirect_allowed(*origin, from_url, location, policy);
}

Result<std::string> normal_url(std::string_view text) {
  auto url = parse_url(text);
  // Running out of memory gets its own message, without the address.
  if (!url && url.error() == CURLUE_OUT_OF_MEMORY) return fail("out of memory");
  if (!url) return failf("invalid URL {}: {}", text, curl_url_strerror(url.error()));
  char* normal = nullptr;
  // Reading the whole address back gives libcurl's rebuilt form of it, which is the text this
  // function returns.
  if (const CURLUcode code = curl_url_get(url->get(), CURLUPART_URL, &normal, 0); code != CURLUE_OK) {
    return failf("invalid URL {}: {}", text, curl_url_strerror(code));
  }
  std::string result(normal);
  curl_free(normal);
  return result;
}

}  // namespace zelkor::common::http
