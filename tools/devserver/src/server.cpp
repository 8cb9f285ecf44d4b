#include "zelkor/devserver/server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "zelkor/common/files.h"

namespace zelkor::devserver {

namespace {

// Set by CountingQueue around each connection job, so request code on that worker thread can read
// which connection it serves. It is 0 outside any job.
thread_local std::uint64_t current_connection = 0;

// Case-insensitive ASCII comparison, as header names need. The cast to unsigned char keeps tolower
// defined for bytes above 127.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool has_header(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return iequals(h.name, name); });
}

// httplib hands each accepted connection to the task queue as one job; this
// queue numbers them, so every request knows which connection carried it.
class CountingQueue : public httplib::TaskQueue {
 public:
  CountingQueue(std::size_t threads, std::atomic<std::uint64_t>& connections)
      : pool_(threads), connections_(connections) {}
  void enqueue(std::function<void()> fn) override {
    // The pre-increment starts numbering at 1, which leaves 0 to mean "no connection".
    const std::uint64_t id = ++connections_;
    pool_.enqueue([id, fn = std::move(fn)] {
      current_connection = id;
      fn();
      // Reset after each job because pool threads are reused for other connections.
      current_connection = 0;
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
  std::atomic<std::uint64_t>& connections_;
};

// Picks the type by extension only, so a chunk object ending .zst gets application/zstd. The match
// is case-sensitive, so ".JSON" falls back to application/octet-stream.
std::string content_type_for(const std::filesystem::path& path) {
  const std::string ext = path.extension().string();
  if (ext == ".json") return "application/json";
  if (ext == ".gz") return "application/gzip";
  if (ext == ".zst") return "application/zstd";
  if (ext == ".txt") return "text/plain";
  return "application/octet-stream";
}

struct Route {
  std::string method;
  std::regex pattern;
  Handler handler;
};

}  // namespace

struct Server::State {
  ServerOptions options;
  httplib::Server http;
  std::thread listener;
  int port = 0;
  socket_t listening = INVALID_SOCKET;
  // Atomic because the task queue increments it on accept and connection_count reads it without
  // the mutex. It is never reset.
  std::atomic<std::uint64_t> connections{0};

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Fixed answers keyed by (method, path). The path is matched exactly, without the query string.
  std::map<std::pair<std::string, std::string>, Answer> answers;
  // Held by shared_ptr so that base_answer can copy the candidates and run the handlers after
  // releasing the lock, even while add_handler grows the vector.
  std::vector<std::shared_ptr<const Route>> routes;
  std::vector<Header> default_headers;
  std::map<std::string, Fault> faults;
  std::vector<RecordedRequest> requests;
  std::size_t in_flight = 0;
  std::size_t max_in_flight = 0;
  std::size_t stalled = 0;
  // Bumped by each release_stalls call. A stall waits for this number to change instead of polling
  // a flag.
  std::uint64_t release_generation = 0;
  bool stopping = false;
  // Set together with stopping by the first stop call, so that later calls return at once.
  bool stopped = false;

  // Counts a request in flight for as long as it lives.
  struct InFlight {
    State& state;
    explicit InFlight(State& s) : state(s) {
      std::lock_guard lock(state.mutex);
      // A high-water mark since start. Two overlapping requests, followed by a third after both
      // have ended, leave it at 2.
      state.max_in_flight = std::max(state.max_in_flight, ++state.in_flight);
      state.changed.notify_all();
    }
    ~InFlight() {
      std::lock_guard lock(state.mutex);
      --state.in_flight;
      state.changed.notify_all();
    }
  };

  // Blocks until release_stalls or stop; false when the server is stopping.
  bool stall() {
    std::unique_lock lock(mutex);
    // Waiting on a changed generation releases exactly the stalls that began before a
    // release_stalls call. A stall that starts later waits for the next release.
    const std::uint64_t generation = release_generation;
    ++stalled;
    changed.notify_all();
    changed.wait(lock, [&] { return stopping || release_generation != generation; });
    --stalled;
    changed.notify_all();
    return !stopping;
  }

  // Sleeps, cut short by stop; false when the server is stopping.
  bool sleep(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex);
    // The predicate makes stop cut the wait short. Otherwise the call returns after the full
    // duration.
    changed.wait_for(lock, duration, [&] { return stopping; });
    return !stopping;
  }

  RecordedRequest record(const httplib::Request& req) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.target = req.target;
    // path drops the query string, while target keeps it for handlers that read the query.
    rec.path = req.target.substr(0, req.target.find('?'));
    for (const auto& [name, value] : req.headers) {
      // httplib files the peer's and its own address among the headers.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
      rec.headers.push_back({name, value});
    }
    rec.body = req.body;
    rec.connection = current_connection;
    std::lock_guard lock(mutex);
    // A copy is kept for requests() and the original is returned to the caller. Both are taken
    // before any fault applies.
    requests.push_back(rec);
    return rec;
  }

  std::optional<Answer> file_answer(const RecordedRequest& rec) {
    // Without a content root, GET requests that match no route fall through to 404.
    if (options.content_root.empty()) return std::nullopt;
    std::string_view path = rec.path;
    for (const auto& prefix : options.content_prefixes) {
      // Only the first matching prefix is stripped, and only at a segment boundary: /cdn/a loses
      // /cdn, while /cdnx/a and /cdn itself are left unchanged.
      if (!prefix.empty() && path.starts_with(prefix) && path.size() > prefix.size() && path[prefix.size()] == '/') {
        path.remove_prefix(prefix.size());
        break;
      }
    }
    const std::string decoded = percent_decode(path);
    // Checked after decoding, so %00 and %5C are refused too.
    if (decoded.find('\0') != std::string::npos || decoded.find('\\') != std::string::npos) return std::nullopt;
    std::filesystem::path relative;
    std::size_t start = 0;
    // Splits on '/', dropping empty and "." segments and refusing any "..". For example,
    // /a/./b//c.zst becomes a/b/c.zst, and /a/%2E%2E/b gives no answer.
    while (start <= decoded.size()) {
      const std::size_t end = std::min(decoded.find('/', start), decoded.size());
      const std::string_view part = std::string_view(decoded).substr(start, end - start);
      if (part == "..") return std::nullopt;
      if (!part.empty() && part != ".") relative /= std::string(part);
      start = end + 1;
    }
    // A path naming only the root, such as "/", gives no file and falls through to 404.
    if (relative.empty()) return std::nullopt;
    const auto file = options.content_root / relative;
    if (!common::is_existing_file(file)) return std::nullopt;
    auto bytes = common::read_file_bytes(file);
    // A read that fails after the existence check answers 500 with the error text.
    if (!bytes) return Answer{500, bytes.error().message(), "text/plain", {}};
    return Answer{200, std::move(*bytes), content_type_for(file), {}};
  }

  Answer base_answer(const RecordedRequest& rec) {
    // HEAD uses the same fixed answers, routes and files as GET.
    const std::string method = rec.method == "HEAD" ? "GET" : rec.method;
    std::vector<std::shared_ptr<const Route>> candidates;
    {
      std::lock_guard lock(mutex);
      // A fixed answer for the exact method and path wins over every route and file.
      if (auto it = answers.find({method, rec.path}); it != answers.end()) return it->second;
      for (const auto& route : routes) {
        if (route->method == "*" || route->method == method) candidates.push_back(route);
      }
    }
    // Routes run in the order they were added, outside the lock, so a handler can call back into
    // the Server. A handler that returns none lets the next matching route, and then the file
    // lookup, try.
    for (const auto& route : candidates) {
      std::smatch match;
      // regex_match requires the whole path to match, not just a substring.
      if (!std::regex_match(rec.path, match, route->pattern)) continue;
      std::vector<std::string> captures;
      // Capture group 1 goes first in the vector. Group 0, the whole match, is left out.
      for (std::size_t i = 1; i < match.size(); ++i) captures.push_back(match[i].str());
      if (auto answer = route->handler(rec, captures)) return std::move(*answer);
    }
    if (method == "GET") {
      if (auto answer = file_answer(rec)) return std::move(*answer);
    }
    return Answer{404, "Not Found", "text/plain", {}};
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    // Shared so that the streaming lambda below can keep the request counted after handle returns.
    auto token = std::make_shared<InFlight>(*this);
    const RecordedRequest rec = record(req);
    std::optional<Fault> fault;
    std::vector<Header> defaults;
    {
      std::lock_guard lock(mutex);
      // Faults are keyed by exact path, without the query string. Copying the fault and the
      // default headers lets the rest run without the lock.
      if (auto it = faults.find(rec.path); it != faults.end()) fault = it->second;
      defaults = default_headers;
    }
    // A delay or stall interrupted by stop answers 503 without building the real answer.
    if (fault && fault->delay.count() > 0 && !sleep(fault->delay)) {
      res.status = 503;
      return;
    }
    if (fault && fault->stall_before_head && !stall()) {
      res.status = 503;
      return;
    }

    Answer answer = base_answer(rec);
    // A fault status empties the body unless the fault also supplies one. A fault body applies
    // with or without a status.
    if (fault && fault->status) {
      answer.status = *fault->status;
      answer.body.clear();
    }
    if (fault && fault->body) answer.body = *fault->body;
    for (auto& header : defaults) {
      // Moving is fine because defaults is a local copy. A header the answer already has, compared
      // without case, is left as the answer set it.
      if (!has_header(answer.headers, header.name)) answer.headers.push_back(std::move(header));
    }

    res.status = answer.status;
    for (const auto& header : answer.headers) res.set_header(header.name, header.value);
    const bool trickled = fault && fault->trickle_bytes > 0;
    const bool streamed = fault && (fault->truncate_after || fault->stall_after || trickled);
    if (!streamed) {
      // What set_content does, but the body is moved, not copied: a chunk
      // object is a megabyte or so, and every copy of it costs the client
      // beside it on the machine.
      res.body = std::move(answer.body);
      // An answer may carry its own Content-Type header. Erasing it leaves content_type as the
      // only value sent.
      res.headers.erase("Content-Type");
      res.set_header("Content-Type", answer.content_type);
      return;
    }
    // Shared with the provider, which httplib may call after handle has returned.
    auto body = std::make_shared<const std::string>(std::move(answer.body));
    const std::optional<std::size_t> cut = fault->truncate_after;
    const std::optional<std::size_t> stall_at = fault->stall_after;
    // A shared flag, so the mid-body stall happens once even though the provider is called again
    // for each piece.
    auto stall_pending = std::make_shared<bool>(stall_at.has_value());
    // Without trickling, a streamed body goes out in 64 KiB pieces with no pause between them.
    const std::size_t piece = trickled ? fault->trickle_bytes : 64 * 1024;
    const std::chrono::milliseconds pause = trickled ? fault->trickle_interval : std::chrono::milliseconds(0);
    res.set_content_provider(body->size(), answer.content_type,
                             [this, body, cut, stall_at, stall_pending, token, piece, pause](
                                 std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // The pause comes before every piece except the first.
                               if (pause.count() > 0 && offset > 0 && !sleep(pause)) return false;
                               if (*stall_pending && offset >= *stall_at) {
                                 *stall_pending = false;
                                 if (!stall()) return false;
                               }
                               // Returning false ends the reply after cut bytes, fewer than the
                               // Content-Length promised.
                               if (cut && offset >= *cut)
                                 return false;  // the connection is closed short of Content-Length
                               std::size_t end = body->size();
                               // While the stall is pending, pieces end at stall_at. With
                               // stall_after 100 and a 1000-byte body, 100 bytes go out, the reply
                               // stalls, then the remaining 900 follow.
                               if (*stall_pending) end = std::min(end, *stall_at);
                               if (cut) end = std::min(end, *cut);
                               end = std::min(end, offset + piece);
                               if (end <= offset) return true;
                               // A failed write ends the provider, since its result is returned as
                               // is.
                               return sink.write(body->data() + offset, end - offset);
                             });
  }
};

// Returns the value of the first header whose name matches without case. Later headers with the
// same name are never returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

Answer json_answer(int status, std::string json_text) {
  return Answer{status, std::move(json_text), "application/json", {}};
}

Result<std::unique_ptr<Server>> Server::start(ServerOptions options) {
  auto state = std::make_unique<State>();
  state->options = std::move(options);
  State* s = state.get();
  // At least two worker threads, so that one stalled request cannot hold up every other
  // connection.
  const std::size_t threads = std::max<std::size_t>(s->options.threads, 2);
  // The factory captures a raw State pointer. The Server owns State, and its destructor stops and
  // joins the listener before State is destroyed.
  s->http.new_task_queue = [s, threads] { return new CountingQueue(threads, s->connections); };
  // A very high per-connection request limit keeps httplib from closing a keep-alive connection
  // that a client reuses for many chunks.
  s->http.set_keep_alive_max_count(100000);
  s->http.set_keep_alive_timeout(std::max(s->options.keep_alive_seconds, 1));
  s->http.set_tcp_nodelay(true);
  // Matches any path, newlines included, so every request reaches handle, which does its own
  // routing.
  const std::string any = R"([\s\S]*)";
  auto handler = [s](const httplib::Request& req, httplib::Response& res) { s->handle(req, res); };
  s->http.Get(any, handler);
  s->http.Post(any, handler);
  s->http.Put(any, handler);
  s->http.Patch(any, handler);
  s->http.Delete(any, handler);
  s->http.Options(any, handler);

  // Records the listening socket so it can be listened on again below with a longer queue.
  s->http.set_socket_options([s](socket_t listening) {
    httplib::default_socket_options(listening);
    s->listening = listening;
  });
  s->port = s->http.bind_to_any_port("127.0.0.1");
  if (s->port <= 0) return common::fail("devserver: cannot bind 127.0.0.1");
  // The library listens with a queue of 5 connections: a client that opens
  // its 12 at once (the chunk download, curl --parallel) overflows it, and
  // each connection refused waits a second for its SYN to be sent again.
  // Listening again with a longer queue changes only its length.
  constexpr int kListenQueue = 128;
  // INVALID_SOCKET here means the socket callback never ran during the bind.
  if (s->listening == INVALID_SOCKET || ::listen(s->listening, kListenQueue) != 0) {
    return common::fail("devserver: cannot listen on 127.0.0.1");
  }
  // listen_after_bind blocks serving requests until http.stop, so it runs on its own thread.
  s->listener = std::thread([s] { s->http.listen_after_bind(); });
  // stop() only takes effect once the server runs: wait for that.
  while (!s->http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Stops and joins first, so no handler or task queue is still using State when it is destroyed.
Server::~Server() { stop(); }

void Server::stop() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    state_->stopped = true;
    state_->stopping = true;
    // Wakes every stall and sleep, which then report that the server is stopping.
    state_->changed.notify_all();
  }
  // Called after the lock is released, so handlers woken by stopping can take the mutex and
  // finish.
  state_->http.stop();
  if (state_->listener.joinable()) state_->listener.join();
}

std::uint16_t Server::port() const { return static_cast<std::uint16_t>(state_->port); }

std::string Server::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + std::string(path);
}

void Server::set_answer(std::string method, std::string path, Answer answer) {
  std::lock_guard lock(state_->mutex);
  state_->answers[{std::move(method), std::move(path)}] = std::move(answer);
}

void Server::add_handler(std::string method, std::string path_pattern, Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->routes.push_back(
      std::make_shared<const Route>(Route{std::move(method), std::regex(path_pattern), std::move(handler)}));
}

void Server::add_default_header(std::string name, std::string value) {
  std::lock_guard lock(state_->mutex);
  state_->default_headers.push_back({std::move(name), std::move(value)});
}

void Server::set_fault(std::string path, Fault fault) {
  std::lock_guard lock(state_->mutex);
  state_->faults[std::move(path)] = std::move(fault);
}

void Server::clear_fault(const std::string& path) {
  std::lock_guard lock(state_->mutex);
  state_->faults.erase(path);
}

void Server::clear_faults() {
  std::lock_guard lock(state_->mutex);
  state_->faults.clear();
}

void Server::release_stalls() {
  std::lock_guard lock(state_->mutex);
  // Every stall that is waiting sees the new generation and returns true.
  ++state_->release_generation;
  state_->changed.notify_all();
}

bool Server::wait_for_stalled(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // True once at least count requests are stalled at the same time, false if the timeout passes
  // first.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->stalled >= count; });
}

std::vector<RecordedRequest> Server::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t Server::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests.size();
}

void Server::clear_requests() {
  std::lock_guard lock(state_->mutex);
  state_->requests.clear();
}

// Counts every connection accepted since start. clear_requests does not reset it.
std::size_t Server::connection_count() const { return static_cast<std::size_t>(state_->connections.load()); }

std::size_t Server::in_flight() const {
  std::lock_guard lock(state_->mutex);
  return state_->in_flight;
}

std::size_t Server::max_in_flight() const {
  std::lock_guard lock(state_->mutex);
  return state_->max_in_flight;
}

// Decodes %XX with either hex case. A '%' not followed by two hex digits stays literal, so "a%2Fb"
// gives "a/b" while "100%" and "%zz" come out unchanged. '+' is left as is.
std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace zelkor::devserver
