// A loopback HTTP server for tests and the demo: real HTTP on 127.0.0.1 on a
// port the system chooses.
//
// It serves a content folder (manifests at any path, chunk objects
// `{aa}/{bb}/{hex}.zst` under a content prefix such as "/cdn"), canned answers
// a test sets for METHOD PATH, and handlers registered for a path pattern (the
// account and launcher API are such handlers). Per path it can be told to
// misbehave: another status, wrong bytes, a body cut short, a delay, or a
// stall until the test releases it. It records every request it receives and
// counts the requests in flight at once.
//
// Paths are matched as they appear on the wire: the request target up to any
// "?", not percent-decoded (so "%2F" inside one segment stays visible). Only
// the content folder look-up decodes the path.
//
// Thread-safe: every member may be called from any thread while requests are
// served. The destructor stops the server, waking every stalled request.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelkor/common/error.h"

namespace zelkor::devserver {

using common::Result;

struct Header {
  std::string name;
  std::string value;
};

struct RecordedRequest {
  std::string method;
  // The request target exactly as sent: path and query, not decoded.
  std::string target;
  // The target up to any "?", not decoded.
  std::string path;
  std::vector<Header> headers;
  // The body bytes exactly as received.
  std::string body;
  // Which accepted connection carried the request: 1 for the first
  // connection the server accepted, 2 for the second, and so on.
  std::uint64_t connection = 0;

  // The value of the first header of that name (any case), if any.
  std::optional<std::string> header(std::string_view name) const;
};

struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/octet-stream";
  std::vector<Header> headers;
};

// A JSON answer: the text with Content-Type "application/json".
Answer json_answer(int status, std::string json_text);

// How the server misbehaves for one path. The answer the path would get is
// computed first, then changed as below.
struct Fault {
  // Answer this status instead, with `body` (or an empty body).
  std::optional<int> status;
  // Answer these bytes in place of the body (wrong bytes, not zstd, ...).
  std::optional<std::string> body;
  // Announce the whole body's Content-Length but send only this many bytes,
  // then close the connection.
  std::optional<std::size_t> truncate_after;
  // Wait this long before sending the head.
  std::chrono::milliseconds delay{0};
  // Send nothing at all, not even the head, until released.
  bool stall_before_head = false;
  // Send the head and this many body bytes, then nothing until released.
  std::optional<std::size_t> stall_after;
  // Send the head at once, then the body `trickle_bytes` at a time, one
  // piece every `trickle_interval`: a host that is slow but never silent.
  std::size_t trickle_bytes = 0;
  std::chrono::milliseconds trickle_interval{0};
};

// A handler for a path pattern. The captures are the pattern's groups, as
// matched in the undecoded path. No answer lets the next handler try.
using Handler =
    std::function<std::optional<Answer>(const RecordedRequest& request, const std::vector<std::string>& captures)>;

struct ServerOptions {
  // The folder served for GET and HEAD; empty: no folder.
  std::filesystem::path content_root;
  // Prefixes removed from a path before it is looked up in the content
  // folder, so "/cdn/ab/cd/x.zst" is the file "ab/cd/x.zst". A path under no
  // prefix is looked up as it is ("/live/manifest.json").
  std::vector<std::string> content_prefixes = {"/cdn", "/content"};
  // Worker threads: each open connection holds one, so this bounds the
  // connections served at once.
  std::size_t threads = 48;
  // How long an idle kept-alive connection stays open. Stopping the server
  // waits at most this long for connections its clients still hold open.
  int keep_alive_seconds = 1;
};

class Server {
 public:
  // Binds 127.0.0.1 on a free port and starts serving.
  static Result<std::unique_ptr<Server>> start(ServerOptions options = {});

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}" followed by the path.
  std::string url(std::string_view path = "") const;

  // Canned answer for one method ("GET" also answers HEAD) and path; it
  // takes precedence over handlers and the content folder.
  void set_answer(std::string method, std::string path, Answer answer);
  // A handler for a method ("*" for any) and a path pattern (ECMAScript
  // regular expression, matched against the whole path). Handlers are tried
  // in the order they were added.
  void add_handler(std::string method, std::string path_pattern, Handler handler);
  // A header added to every answer that does not set one of that name.
  void add_default_header(std::string name, std::string value);

  void set_fault(std::string path, Fault fault);
  void clear_fault(const std::string& path);
  void clear_faults();

  // Wakes every request that is stalled now; later requests stall again.
  void release_stalls();
  // Waits until at least `count` requests are stalled at once; false when
  // the time runs out first.
  bool wait_for_stalled(std::size_t count, std::chrono::milliseconds timeout) const;

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  void clear_requests();
  // Connections accepted since the start.
  std::size_t connection_count() const;
  std::size_t in_flight() const;
  // The most requests in flight at once since the start.
  std::size_t max_in_flight() const;

  // Stops serving and waits for the workers; the destructor does it too.
  void stop();

  struct State;

 private:
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Percent-decodes a path segment ("%2F" gives "/"); malformed escapes stay.
std::string percent_decode(std::string_view text);

}  // namespace zelkor::devserver
