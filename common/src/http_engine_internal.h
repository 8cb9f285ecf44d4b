// The transfer engine: one thread that drives a libcurl multi handle with
// many transfers at once and reuses its easy handles. Each runtime has one,
// made on first use and ended with the runtime's worker pool; Client::send
// uses one of the process's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "zelkor/common/error.h"
#include "zelkor/common/http.h"

namespace zelkor::common {
class Runtime;
}

namespace zelkor::common::http {

// Every member is safe from any thread. A transfer fails by the stall limit
// of its request when no byte has arrived for that long, measured by the
// engine.
class Engine {
 public:
  // Called once with the outcome: on the engine's thread, or, for an engine
  // made with a Deliver, wherever that runs it. Keep it short (post the
  // result on). A transfer still under way when the engine is destroyed
  // drops its completion without calling it.
  using Completion = std::move_only_function<void(Result<Response>)>;
  // Runs a batch of completions (the transfers that ended in one turn of the
  // engine) on another thread: one hand-off per turn instead of one per
  // transfer keeps the engine's thread at its transfers.
  using Deliver = std::function<void(std::move_only_function<void()> batch)>;

  Engine();
  explicit Engine(Deliver deliver);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // Starts the transfer; returns its id for cancel.
  std::uint64_t submit(const Client& client, Request request, Completion done);
  // Ends the transfer at once with kTransferCancelledMessage; an id that has
  // already completed is ignored.
  void cancel(std::uint64_t id);

  // Transfers under way.
  std::size_t active() const;

  // The engine behind Client::send.
  static Engine& process_wide();

  struct State;
  const std::shared_ptr<State>& state() const;

 private:
  std::shared_ptr<State> state_;
};

// The engine of `runtime`, made on first use. The transfers that end in one
// turn of it reach their tasks through one handler on the worker pool. It
// lives as long as the runtime's worker pool: when the runtime is destroyed,
// after its threads have stopped, the engine's thread stops and drops what
// is still under way (destroying the tasks that await it) before the pool's
// own queued work goes.
Engine& engine_of(const Runtime& runtime);

// Ends a transfer of the engine whose state this is, if that engine still
// exists (for stop requests that may come after it has gone).
void cancel_transfer(const std::weak_ptr<Engine::State>& engine, std::uint64_t id);

}  // namespace zelkor::common::http
