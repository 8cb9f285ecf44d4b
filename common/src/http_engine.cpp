/*
 * Runs HTTP transfers on one dedicated thread that drives a libcurl multi handle. Callers on any
 * thread use submit and cancel, which queue work under a mutex and wake that thread. Each turn of
 * run takes both queues, starts or ends transfers, lets libcurl perform, collects finished ones
 * and fails those past their stall limit. It then polls for at most the nearest stall deadline or
 * one second. Finished transfers return their easy handles to a small free list, and their
 * completions are called at once or, with a deliverer, sent as one batch per turn; EngineService
 * creates an engine for a runtime's io_context on first use and destroys it when that context
 * shuts down.
 */
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http_engine_internal.h"
#include "http_internal.h"
#include "http_transfer_internal.h"
#include "zelkor/common/os.h"
#include "zelkor/common/runtime.h"

namespace zelkor::common::http {

namespace {

// Easy handles kept for reuse; more than the transfers a download runs at once.
constexpr std::size_t kFreeEasyHandles = 24;
// The engine looks at its stall limits at least this often.
constexpr long kLongestPollMs = 1000;

// A request handed over by submit; it waits under the mutex until the next turn of the engine
// thread turns it into an Active.
struct Submitted {
  std::uint64_t id = 0;
  std::shared_ptr<Client::Shared> shared;
  Request request;
  Engine::Completion done;
};

}  // namespace

// One transfer under way on the engine's thread.
struct Active {
  // Active is held by unique_ptr, so its address stays fixed while the map rehashes; libcurl keeps
  // that address as the handle's private pointer.
  explicit Active(Submitted next)
      : id(next.id), done(std::move(next.done)), transfer(std::move(next.shared), std::move(next.request)) {}

  std::uint64_t id = 0;
  Engine::Completion done;
  Transfer transfer;
};

struct Engine::State {
  CURLM* multi = nullptr;
  std::thread thread;

  mutable std::mutex mutex;
  std::vector<Submitted> submitted;      // guarded by mutex
  std::vector<std::uint64_t> cancelled;  // guarded by mutex
  bool stopping = false;                 // guarded by mutex
  // submit adds one after fetch_add, so the first id is 1 and 0 is never issued.
  std::atomic<std::uint64_t> next_id{0};
  // A copy of active.size() that active() reads from other threads; relaxed loads give a snapshot
  // only.
  std::atomic<std::size_t> active_count{0};

  // The engine thread's own.
  std::unordered_map<std::uint64_t, std::unique_ptr<Active>> active;
  std::vector<CURL*> free_easies;
  // With a deliverer, completions of one turn wait here and go out together.
  Engine::Deliver deliver;
  std::vector<std::pair<Engine::Completion, Result<Response>>> ready;

  // Without a deliverer the completion runs right here on the engine thread.
  void complete(Engine::Completion done, Result<Response> outcome) {
    if (deliver) {
      ready.emplace_back(std::move(done), std::move(outcome));
    } else {
      done(std::move(outcome));
    }
  }
  // The whole vector moves into one closure; clear then leaves the moved-from vector empty for the
  // next turn.
  void deliver_ready() {
    if (ready.empty()) return;
    deliver([batch = std::move(ready)]() mutable {
      for (auto& [done, outcome] : batch) done(std::move(outcome));
    });
    ready.clear();
  }

  // curl_multi_wakeup interrupts a curl_multi_poll from another thread; skipped when the multi
  // handle never came up.
  void wake() {
    if (multi != nullptr) curl_multi_wakeup(multi);
  }

  // Once stopping is set, ids are no longer queued. An id that has already finished is still
  // queued and later dropped, because take finds nothing for it.
  void cancel(std::uint64_t id) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      cancelled.push_back(id);
    }
    wake();
  }

  void run();
  void start(Submitted next);
  // Takes the transfer out of `active`.
  std::unique_ptr<Active> take(std::uint64_t id);
  void finish(std::unique_ptr<Active> transfer, Result<Response> outcome);
  void release_easy(CURL* easy);
};

// Keeps at most kFreeEasyHandles reset handles for reuse and cleans up any beyond that.
void Engine::State::release_easy(CURL* easy) {
  // Detach the share first: a reset alone would leave it counted as in use.
  curl_easy_setopt(easy, CURLOPT_SHARE, nullptr);
  curl_easy_reset(easy);
  if (free_easies.size() < kFreeEasyHandles) {
    free_easies.push_back(easy);
  } else {
    curl_easy_cleanup(easy);
  }
}

// Each failure before the handle joins the multi handle calls the completion directly on the
// engine thread, not through complete.
void Engine::State::start(Submitted next) {
  const std::uint64_t id = next.id;
  auto a = std::make_unique<Active>(std::move(next));
  if (Status prepared = prepare(a->transfer); !prepared) {
    a->done(fail(std::move(prepared).error()));
    return;
  }
  CURL* easy = nullptr;
  if (!free_easies.empty()) {
    easy = free_easies.back();
    free_easies.pop_back();
  } else {
    easy = curl_easy_init();
  }
  if (easy == nullptr) {
    a->done(fail(kind_error(kBuilder, a->transfer.request.url, "curl_easy_init failed")));
    return;
  }
  if (Status set = attach(a->transfer, easy, a.get()); !set) {
    release_easy(easy);
    a->done(fail(std::move(set).error()));
    return;
  }
  if (const CURLMcode added = curl_multi_add_handle(multi, easy); added != CURLM_OK) {
    release_easy(easy);
    a->done(fail(kind_error(kSending, a->transfer.request.url, curl_multi_strerror(added))));
    return;
  }
  // Only a transfer that is fully added to the multi handle is counted as active.
  active.emplace(id, std::move(a));
  active_count.store(active.size(), std::memory_order_relaxed);
}

// Returns null for an id that is unknown or already finished, which is how late cancels are
// ignored.
std::unique_ptr<Active> Engine::State::take(std::uint64_t id) {
  auto it = active.find(id);
  if (it == active.end()) return nullptr;
  std::unique_ptr<Active> a = std::move(it->second);
  active.erase(it);
  return a;
}

// The handle leaves the multi handle before it is reset or pooled. The Active, with its buffers,
// is destroyed before the completion runs.
void Engine::State::finish(std::unique_ptr<Active> a, Result<Response> outcome) {
  CURL* easy = a->transfer.received.easy;
  curl_multi_remove_handle(multi, easy);
  release_easy(easy);
  a->transfer.received.easy = nullptr;
  Engine::Completion done = std::move(a->done);
  a.reset();  // the body, headers and address are freed before the caller hears of it
  complete(std::move(done), std::move(outcome));
}

// The mutex is held only to swap out both queues. The vectors stay local and are reused each turn.
void Engine::State::run() {
  set_current_thread_name("zelkor-transfer");
  std::vector<Submitted> starting;
  std::vector<std::uint64_t> ending;
  for (;;) {
    {
      std::lock_guard lock(mutex);
      // Returns without ending the active transfers; the destructor frees them after join.
      if (stopping) return;
      starting.swap(submitted);
      ending.swap(cancelled);
    }
    // Starts come before cancels, so a transfer submitted and cancelled between two turns is
    // started and then cancelled in the same turn.
    for (Submitted& next : starting) start(std::move(next));
    starting.clear();
    for (std::uint64_t id : ending) {
      if (std::unique_ptr<Active> a = take(id)) {
        finish(std::move(a), fail(Error(std::string(kTransferCancelledMessage), ErrorKind::transfer_cancelled)));
      }
    }
    ending.clear();

    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      void* data = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &data);
      // The private pointer set in attach gives back the Active, and that Active's id finds the
      // map entry.
      std::unique_ptr<Active> owned = take(static_cast<Active*>(data)->id);
      if (!owned) continue;
      Result<Response> result = outcome(owned->transfer, message->data.result);
      finish(std::move(owned), std::move(result));
    }

    // The stall rule: the time since the last byte of each transfer.
    const auto now = std::chrono::steady_clock::now();
    // Rounding up keeps the poll from waking just before a deadline. Example: a limit of 5000 ms
    // with the last byte 4200.3 ms ago gives ceil(799.7) = 800, so wait_ms = min(1000, 800) = 800.
    long wait_ms = kLongestPollMs;
    std::vector<std::uint64_t> stalled;
    for (const auto& [id, a] : active) {
      const auto& limit = a->transfer.request.stall_limit;
      if (!limit) continue;
      const auto deadline = a->transfer.received.last_byte + *limit;
      if (now >= deadline) {
        stalled.push_back(id);
      } else {
        const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        wait_ms = std::min<long>(wait_ms, static_cast<long>(rest));
      }
    }
    for (std::uint64_t id : stalled) {
      // Stalled ids are gathered first and ended afterwards, because finish erases from the map
      // being iterated.
      std::unique_ptr<Active> a = take(id);
      Result<Response> result = stalled_outcome(a->transfer);
      finish(std::move(a), std::move(result));
    }
    active_count.store(active.size(), std::memory_order_relaxed);
    deliver_ready();
    // When anything stalled, the next turn begins at once without polling.
    if (!stalled.empty()) continue;
    // The wait is at least 1 ms.
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max(wait_ms, 1L)), nullptr);
  }
}

Engine::Engine() : Engine(Deliver{}) {}

// The result of global_init is ignored. If curl_multi_init fails, the thread still starts and
// every submit fails at once.
Engine::Engine(Deliver deliver) : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
  static_cast<void>(global_init());
  state_->multi = curl_multi_init();
  if (state_->multi != nullptr) {
    // Pipelining is off, and the connection cache is capped at kMaxCachedConnections.
    curl_multi_setopt(state_->multi, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
    curl_multi_setopt(state_->multi, CURLMOPT_MAXCONNECTS, kMaxCachedConnections);
  }
  State* state = state_.get();
  // The thread holds a raw State pointer. This holds because the destructor joins the thread
  // before state_ can go.
  state_->thread = std::thread([state] { state->run(); });
}

// Runs on the destroying thread after join, so it may touch the engine thread's own members.
// Transfers still active or queued have their completions destroyed uncalled.
Engine::~Engine() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake();
  if (state_->thread.joinable()) state_->thread.join();
  // What is still under way is dropped: its completion is destroyed uncalled.
  for (auto& [id, a] : state_->active) {
    CURL* easy = a->transfer.received.easy;
    curl_multi_remove_handle(state_->multi, easy);
    // The share is detached before cleanup, as in release_easy.
    curl_easy_setopt(easy, CURLOPT_SHARE, nullptr);
    curl_easy_cleanup(easy);
  }
  state_->active.clear();
  state_->submitted.clear();
  for (CURL* easy : state_->free_easies) curl_easy_cleanup(easy);
  state_->free_easies.clear();
  if (state_->multi != nullptr) curl_multi_cleanup(state_->multi);
  state_->multi = nullptr;
}

std::uint64_t Engine::submit(const Client& client, Request request, Completion done) {
  const std::uint64_t id = state_->next_id.fetch_add(1, std::memory_order_relaxed) + 1;
  {
    std::lock_guard lock(state_->mutex);
    // Checked under the mutex. The completion then runs on the caller's thread before submit
    // returns, and the id is still returned.
    if (state_->multi == nullptr) {
      done(fail(kind_error_without_url(kBuilder, "curl_multi_init failed")));
      return id;
    }
    state_->submitted.push_back(Submitted{id, client.shared_, std::move(request), std::move(done)});
  }
  state_->wake();
  return id;
}

void Engine::cancel(std::uint64_t id) { state_->cancel(id); }

std::size_t Engine::active() const { return state_->active_count.load(std::memory_order_relaxed); }

Engine& Engine::process_wide() {
  static Engine engine;
  return engine;
}

const std::shared_ptr<Engine::State>& Engine::state() const { return state_; }

// A stop request that arrives after the engine is gone does nothing.
void cancel_transfer(const std::weak_ptr<Engine::State>& engine, std::uint64_t id) {
  if (auto state = engine.lock()) state->cancel(id);
}

namespace {

// Keeps a runtime's engine with the runtime's worker pool: an Asio service of
// the pool's io_context, which that context shuts down (before the work still
// queued in it) when the runtime destroys it.
class EngineService : public asio::io_context::service {
 public:
  static asio::io_context::id id;

  explicit EngineService(asio::io_context& context) : asio::io_context::service(context) {}

  // The engine is made once under mutex_. Its deliverer posts each batch to this service's
  // io_context.
  Engine& engine() {
    std::lock_guard lock(mutex_);
    if (!engine_) {
      // The completions of one turn of the engine go to the worker pool as
      // one handler, which resumes each waiting task on its strand from there.
      auto deliver = [executor = get_io_context().get_executor()](std::move_only_function<void()> batch) {
        asio::post(executor, std::move(batch));
      };
      engine_ = std::make_unique<Engine>(std::move(deliver));
    }
    return *engine_;
  }

 private:
  // The engine is moved out under the lock and destroyed after the lock is released, when the
  // function returns. Its destructor joins the engine thread.
  void shutdown() override {
    std::unique_ptr<Engine> engine;
    {
      std::lock_guard lock(mutex_);
      engine = std::move(engine_);
    }
  }

  std::mutex mutex_;
  std::unique_ptr<Engine> engine_;  // guarded by mutex_
};

asio::io_context::id EngineService::id;

}  // namespace

// use_service makes one EngineService per io_context, so each runtime shares one engine.
Engine& engine_of(const Runtime& runtime) {
  return asio::use_service<EngineService>(runtime.executor().context()).engine();
}

}  // namespace zelkor::common::http
