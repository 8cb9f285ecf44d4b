// Internal parts of the runtime that only its own sources and tests use.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>

#include "zelkor/common/runtime.h"

namespace zelkor::common {

// A permit of a Semaphore, given back when it is destroyed or released.
// Move it into the task that needs it, and the permit lasts as long as that task.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept = default;
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  // Gives the permit back now; an empty permit does nothing.
  void release();
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend class Semaphore;
  struct State;
  explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// A counting semaphore for tasks. Waiting tasks get permits in the order they
// asked for them and hold no thread meanwhile. Copies share the same permits;
// the shared state lives while any copy, waiter or permit does. Safe to use
// from any thread.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);

  // Waits for a permit (a wait: a stop request ends the task here).
  asio::awaitable<Permit> acquire() const;
  // A permit if one is free and no task is waiting for one.
  std::optional<Permit> try_acquire() const;
  // Adds permits, handing them to waiting tasks first.
  void add_permits(std::size_t count) const;

  std::size_t available() const;
  std::size_t waiting() const;

 private:
  static asio::awaitable<Permit> acquire_from(std::shared_ptr<Permit::State> state);
  std::shared_ptr<Permit::State> state_;
};

}  // namespace zelkor::common
