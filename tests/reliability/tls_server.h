// A real TLS server for tests: certificates made here with OpenSSL (an
// authority of the test's own and leaves it signs) and Debian's nginx,
// started on free loopback ports with a configuration, a prefix folder and
// those certificates, each server block on its own port, and stopped after.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "zelkor/common/error.h"

namespace zelkor::reliability {

namespace fs = std::filesystem;

// A certificate and its private key, both as PEM text.
struct Certificate {
  std::string pem;
  std::string key_pem;
};

// How a leaf differs from a sound one.
struct LeafOptions {
  // The subject alternative names, in OpenSSL's notation.
  std::string names = "IP:127.0.0.1,DNS:localhost";
  // Valid from and until, in seconds from now.
  long not_before = -3600;
  long not_after = 24 * 3600;
};

// A self-signed authority (CA:TRUE) with a fresh P-256 key.
common::Result<Certificate> make_authority(const std::string& common_name);
// A server certificate signed by `authority`, with a fresh P-256 key.
common::Result<Certificate> make_leaf(const Certificate& authority, const LeafOptions& options);

struct ServerBlock {
  std::string name;  // how the test names the block
  Certificate certificate;
  bool http2 = false;  // false: HTTP/1.1 only (no h2 in ALPN)
};

// One request in the access log.
struct LoggedRequest {
  std::uint16_t port = 0;
  std::string protocol;  // $server_protocol: "HTTP/2.0", "HTTP/1.1"
  int status = 0;
  std::string uri;
};

class Nginx {
 public:
  // Starts nginx with the blocks on 127.0.0.1, each on a free port, serving
  // the files under `root`; its configuration, certificates, logs and
  // temporary folders live in `prefix` (created). Fails with a text that
  // says what is missing when nginx is not installed.
  static common::Result<std::unique_ptr<Nginx>> start(const fs::path& prefix, const fs::path& root,
                                                      const std::vector<ServerBlock>& blocks);
  // Stops it (SIGTERM) and waits for it to end.
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  std::uint16_t port(const std::string& block) const;
  // "https://127.0.0.1:{port}"
  std::string base_url(const std::string& block) const;
  // The requests that the block answered so far, in order.
  std::vector<LoggedRequest> requests(const std::string& block) const;
  // The error log so far (level info: it names each failed TLS handshake).
  std::string error_log() const;

 private:
  Nginx() = default;
  fs::path prefix_;
  std::vector<std::string> names_;
  std::vector<std::uint16_t> ports_;
  pid_t pid_ = -1;
};

}  // namespace zelkor::reliability
