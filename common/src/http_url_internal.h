// Addresses and the redirect policy: the one place where an address is read
// with libcurl, the origin of an address, and whether a redirect is followed.
#pragma once

#include <curl/curl.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zelkor/common/http.h"

namespace zelkor::common::http {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// The address read by libcurl, or libcurl's code for what is wrong with it
// (CURLUE_OUT_OF_MEMORY when no handle could be made).
std::expected<UrlHandle, CURLUcode> parse_url(std::string_view text);
// `location` (absolute, or relative to `base`) read against `base`.
std::expected<UrlHandle, CURLUcode> resolve_url(std::string_view base, std::string_view location);

// The scheme, host and port of an absolute address, in lower case, with the
// scheme's default port filled in.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

// The origin of a read address; none when a part is missing.
std::optional<Origin> origin_of(CURLU* url);

// Whether a request whose own address has `request_origin`, having just been
// answered from `from_url` with a redirect to `location` (absolute, or
// relative to `from_url`), follows it under `policy`: only to http or https,
// never from https to anything but https, and with Redirects::same_origin
// only to `request_origin`. An address that cannot be read is not followed.
bool redirect_allowed(const Origin& request_origin, std::string_view from_url, std::string_view location,
                      Redirects policy);
// The same, for a request of `request_url`.
bool redirect_allowed(std::string_view request_url, std::string_view from_url, std::string_view location,
                      Redirects policy);

}  // namespace zelkor::common::http
