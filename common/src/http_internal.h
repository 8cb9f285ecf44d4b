// What the HTTP sources share: the failure kinds of the error texts, libcurl's
// one-time set-up, and the caches that copies of a client share.
#pragma once

#include <curl/curl.h>

#include <array>
#include <mutex>
#include <string>
#include <string_view>

#include "zelkor/common/error.h"
#include "zelkor/common/http.h"

namespace zelkor::common::http {

// The kinds of failure that begin every error text of the client.
inline constexpr std::string_view kBuilder = "builder error";
inline constexpr std::string_view kSending = "error sending request";
inline constexpr std::string_view kRedirect = "error following redirect";
inline constexpr std::string_view kBody = "request or response body error";
inline constexpr std::string_view kDecoding = "error decoding response body";

// Connections kept open in one client's cache: room for every chunk transfer
// of a download (12 at once) and then some.
inline constexpr long kMaxCachedConnections = 32;

// "{kind} for url ({url})" around libcurl's or our own detail.
Error kind_error(std::string_view kind, std::string_view url, std::string detail);
// "{kind}" around the detail, for failures that carry no address.
Error kind_error_without_url(std::string_view kind, std::string detail);

// libcurl's global set-up, done once for the process.
Status global_init();

bool has_line_break(std::string_view text);
// ASCII case-insensitive equality (header names, schemes).
bool iequals(std::string_view a, std::string_view b);

struct Client::Shared {
  std::string user_agent;
  CURLSH* share = nullptr;
  // One per kind of shared data; libcurl takes and gives them back through
  // lock() and unlock(). Each guards that kind's part of `share`.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Shared() = default;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() {
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

}  // namespace zelkor::common::http
