/*
 * Makes test certificates with OpenSSL, an authority and leaves it signs, each a fresh P-256 key,
 * carried between calls as PEM text. Nginx::start writes each block's certificate and key and a
 * generated configuration into the prefix folder, spawns nginx in the foreground on loopback ports
 * chosen free, and waits until its pid file names the child. The object then owns that process
 * until its destructor stops it. requests reads the access log, whose line format the
 * configuration sets, and keeps the lines for one block's port.
 */
#include "tls_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "zelkor/common/files.h"
#include "zelkor/common/scope_exit.h"

extern char** environ;

namespace zelkor::reliability {

namespace {

using common::Result;

// Deleters that let unique_ptr free OpenSSL keys and certificates.
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

// ERR_get_error takes the earliest queued OpenSSL error, shown in hex; it is 0 when nothing was
// queued.
std::string openssl_failure(std::string_view what) {
  return fmt::format("{} failed (OpenSSL error {:x})", what, ERR_get_error());
}

// BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied into the string
// before the BIO is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

Result<Certificate> pem_of(X509* cert, EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new(BIO_s_mem()), &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new(BIO_s_mem()), &BIO_free);
  // The key is written with no cipher or passphrase, so read_pem can load it without one.
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return common::fail(openssl_failure("writing PEM"));
  }
  return Certificate{bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

// The BIOs read the certificate's strings in place; a failed BIO makes the PEM read fail and is
// reported the same way.
Result<std::pair<Cert, Key>> read_pem(const Certificate& certificate) {
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(
      BIO_new_mem_buf(certificate.pem.data(), static_cast<int>(certificate.pem.size())), &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
      BIO_new_mem_buf(certificate.key_pem.data(), static_cast<int>(certificate.key_pem.size())), &BIO_free);
  Cert cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  Key key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!cert || !key) return common::fail(openssl_failure("reading PEM"));
  return std::pair{std::move(cert), std::move(key)};
}

// A certificate for a fresh key; self-signed when there is no issuer.
Result<Certificate> issue(const std::string& common_name, const LeafOptions& validity,
                          const std::vector<std::pair<int, std::string>>& extensions, X509* issuer,
                          EVP_PKEY* issuer_key) {
  Key key(EVP_EC_gen("P-256"));
  Cert cert(X509_new());
  if (!key || !cert) return common::fail(openssl_failure("making a key"));
  // One counter for every certificate made in the process, pre-incremented, so serials start at 2
  // and never repeat within a run.
  static long serial = 1;
  // Version numbers are zero-based: 2 is X.509 v3, which extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
  // Both bounds are offsets in seconds from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), validity.not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity.not_after);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  // With no issuer the certificate signs itself with its own key and names itself as issuer.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  EVP_PKEY* signer_key = issuer_key != nullptr ? issuer_key : key.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The context names signer and subject so that "hash" and "keyid" identifiers can be derived;
  // keyid needs the issuer's subject key identifier, which make_authority adds.
  X509V3_set_ctx(&context, signer, cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    // X509_add_ext stores its own copy, so the built extension is freed on each pass; a failed one
    // ends the issue.
    if (extension == nullptr) return common::fail(openssl_failure("extension " + value));
    X509_add_ext(cert.get(), extension, -1);
    X509_EXTENSION_free(extension);
  }
  // X509_sign returns the signature's length, 0 on failure.
  if (X509_sign(cert.get(), signer_key, EVP_sha256()) == 0) return common::fail(openssl_failure("signing"));
  return pem_of(cert.get(), key.get());
}

// The first path of nginx found in PATH or the system's sbin folders
// (a normal user's PATH often lacks them).
std::optional<fs::path> find_nginx() {
  // An unset PATH leaves only the sbin folders; they come last, so a PATH entry wins.
  std::string folders = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  folders += ":/usr/sbin:/usr/local/sbin:/sbin";
  std::stringstream list(folders);
  for (std::string folder; std::getline(list, folder, ':');) {
    // Empty entries, as from "::" or a leading colon, are skipped rather than read as the current
    // folder.
    if (folder.empty()) continue;
    const fs::path candidate = fs::path(folder) / "nginx";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Free loopback ports, held until all are chosen so that no two are equal.
Result<std::vector<std::uint16_t>> free_ports(std::size_t count) {
  // Each socket stays bound until every port is chosen, so the kernel cannot hand out one port
  // twice; ScopeExit closes them all on any return.
  std::vector<int> sockets;
  const common::ScopeExit close_all([&sockets] {
    for (int s : sockets) ::close(s);
  });
  std::vector<std::uint16_t> ports;
  for (std::size_t i = 0; i < count; ++i) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return common::fail(common::Error::os(errno).context("socket"));
    sockets.push_back(s);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The zeroed port asks the kernel for any free one; getsockname then reads which it gave.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return common::fail(common::Error::os(errno).context("bind"));
    }
    ports.push_back(ntohs(address.sin_port));
  }
  return ports;
}

// One server block per entry, block i listening on ports[i], so ports needs at least blocks.size()
// entries. Doubled braces are literal braces for fmt. daemon and master_process off keep the
// spawned process the one serving, so killing it stops the server.
std::string configuration(const fs::path& prefix, const fs::path& root, const std::vector<ServerBlock>& blocks,
                          const std::vector<std::uint16_t>& ports) {
  const std::string p = prefix.string();
  std::string text = fmt::format(R"(daemon off;
master_process off;
worker_processes 1;
pid {p}/nginx.pid;
error_log {p}/error.log info;
events {{ worker_connections 256; }}
http {{
  client_body_temp_path {p}/temp/body;
  proxy_temp_path {p}/temp/proxy;
  fastcgi_temp_path {p}/temp/fastcgi;
  uwsgi_temp_path {p}/temp/uwsgi;
  scgi_temp_path {p}/temp/scgi;
  default_type application/octet-stream;
  types {{ application/json json; }}
  log_format answered '$server_port $server_protocol $status $request_uri';
  access_log {p}/access.log answered;
  root {root};
)",
                                 fmt::arg("p", p), fmt::arg("root", root.string()));
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    text += fmt::format(R"(  server {{
    listen 127.0.0.1:{port} ssl{h2};
    ssl_certificate {p}/{name}.pem;
    ssl_certificate_key {p}/{name}.key;
    ssl_protocols TLSv1.2 TLSv1.3;
  }}
)",
                        fmt::arg("port", ports[i]), fmt::arg("h2", blocks[i].http2 ? " http2" : ""), fmt::arg("p", p),
                        fmt::arg("name", blocks[i].name));
  }
  text += "}\n";
  return text;
}

std::string read_or_empty(const fs::path& path) {
  auto bytes = common::read_file_bytes(path);
  return bytes ? std::move(*bytes) : std::string();
}

}  // namespace

// A self-signed authority with the default validity, marked as a CA that may sign certificates.
Result<Certificate> make_authority(const std::string& common_name) {
  return issue(common_name, LeafOptions{},
               {{NID_basic_constraints, "critical,CA:TRUE"},
                {NID_key_usage, "critical,keyCertSign,cRLSign"},
                {NID_subject_key_identifier, "hash"}},
               nullptr, nullptr);
}

// The leaf is signed by the authority's key read back from PEM; options.names supplies the subject
// alternative names in OpenSSL's extension text form.
Result<Certificate> make_leaf(const Certificate& authority, const LeafOptions& options) {
  auto [cert, key] = ZELKOR_TRY(read_pem(authority));
  return issue("zelkor test server", options,
               {{NID_basic_constraints, "critical,CA:FALSE"},
                {NID_key_usage, "critical,digitalSignature"},
                {NID_ext_key_usage, "serverAuth"},
                {NID_authority_key_identifier, "keyid"},
                {NID_subject_alt_name, options.names}},
               cert.get(), key.get());
}

Result<std::unique_ptr<Nginx>> Nginx::start(const fs::path& prefix, const fs::path& root,
                                            const std::vector<ServerBlock>& blocks) {
  const std::optional<fs::path> nginx = find_nginx();
  if (!nginx) {
    return common::fail(
        "nginx is not installed (not in PATH, /usr/sbin or /usr/local/sbin): scripts/setup installs it");
  }
  ZELKOR_TRY(common::create_dirs(prefix / "temp"));
  for (const ServerBlock& block : blocks) {
    ZELKOR_TRY(common::write_file(prefix / (block.name + ".pem"), block.certificate.pem));
    ZELKOR_TRY(common::write_file(prefix / (block.name + ".key"), block.certificate.key_pem));
  }
  std::string last_failure;
  // A port chosen free may be taken by another program before nginx binds it: try again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A fresh object per attempt: one left from a failed attempt is destroyed, stopping its child
    // if it is still running.
    std::unique_ptr<Nginx> server(new Nginx());
    server->prefix_ = prefix;
    for (const ServerBlock& block : blocks) server->names_.push_back(block.name);
    server->ports_ = ZELKOR_TRY(free_ports(blocks.size()));
    const fs::path conf = prefix / "nginx.conf";
    std::error_code ignored;
    // Old logs and pid file go first so the wait below sees only this child's pid file and the
    // failure text is this attempt's.
    fs::remove(prefix / "error.log", ignored);
    fs::remove(prefix / "stderr.log", ignored);
    fs::remove(prefix / "nginx.pid", ignored);
    ZELKOR_TRY(common::write_file_replace(conf, configuration(prefix, root, blocks, server->ports_)));

    // -e sends errors logged before the configuration is read into the prefix too.
    const std::string prefix_arg = prefix.string() + "/";
    const std::string error_arg = (prefix / "error.log").string();
    const std::string stderr_path = (prefix / "stderr.log").string();
    std::vector<std::string> args = {nginx->string(), "-p", prefix_arg, "-c", conf.string(), "-e", error_arg};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output is discarded; standard error goes to stderr.log for the failure text.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, nginx->c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number instead of setting errno.
    if (spawned != 0) return common::fail(common::Error::os(spawned).context(fmt::format("start {}", nginx->string())));
    server->pid_ = pid;

    // nginx writes its pid file once every port is bound and listening (a
    // connection from then on waits in the backlog); ended: why, from its logs.
    const std::string own_pid = std::to_string(pid);
    bool ended = false;
    // 4000 polls of 5 ms: about 20 seconds before giving up.
    for (int wait = 0; wait < 4000; ++wait) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        ended = true;
        // waitpid has reaped the child, so the destructor must not signal that pid.
        server->pid_ = -1;
        break;
      }
      std::string written = read_or_empty(prefix / "nginx.pid");
      while (!written.empty() && written.back() == '\n') written.pop_back();
      // Only a pid file naming this child counts as ready.
      if (written == own_pid) return server;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    last_failure = fmt::format("nginx {}: {}{}", ended ? "ended" : "wrote no pid file", read_or_empty(stderr_path),
                               read_or_empty(prefix / "error.log"));
    // Only a bind conflict is worth another attempt with new ports; any other failure, or the
    // third conflict, is returned as is.
    if (last_failure.find("Address already in use") == std::string::npos) break;
  }
  return common::fail(last_failure);
}

Nginx::~Nginx() {
  // No child to stop: it never started or was already reaped.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Blocks until nginx exits, retrying when a signal interrupts the wait.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

// An unknown block name gives port 0, and base_url then builds a URL with port 0.
std::uint16_t Nginx::port(const std::string& block) const {
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == block) return ports_[i];
  return 0;
}

std::string Nginx::base_url(const std::string& block) const { return fmt::format("https://127.0.0.1:{}", port(block)); }

std::string Nginx::error_log() const { return read_or_empty(prefix_ / "error.log"); }

// Reads the whole access log on each call and keeps the lines whose first field is the block's
// port.
std::vector<LoggedRequest> Nginx::requests(const std::string& block) const {
  std::vector<LoggedRequest> requests;
  std::istringstream log(read_or_empty(prefix_ / "access.log"));
  for (std::string line; std::getline(log, line);) {
    std::istringstream fields(line);
    LoggedRequest request;
    fields >> request.port >> request.protocol >> request.status >> request.uri;
    if (request.port == port(block)) requests.push_back(std::move(request));
  }
  return requests;
}

}  // namespace zelkor::reliability
