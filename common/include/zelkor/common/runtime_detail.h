// Implementation details of runtime.h, which includes this file at its end:
// the waiters behind the semaphore and the result waits, a task's stop state
// and result queue, and the templates that start tasks and blocking calls.
// Clients should ignore it and include runtime.h.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "zelkor/common/runtime.h"
#include "zelkor/common/scope_exit.h"

namespace zelkor::common {

namespace detail {

using TaskStrand = asio::strand<WorkerExecutor>;

// One suspended task waiting to be woken from any thread. It waits on a timer
// that never expires and is woken by cancelling that timer on the task's own
// strand, so the wait itself belongs to Asio: a runtime that shuts down
// destroys it like any other pending operation.
class Waiter {
 public:
  // Throws std::logic_error unless `executor` is a task's strand.
  explicit Waiter(const asio::any_io_executor& executor);

  // With the owner's lock held: this waiter is chosen to go on.
  void mark_woken() { woken_.store(true, std::memory_order_release); }
  bool woken() const { return woken_.load(std::memory_order_acquire); }

  // Without the owner's lock: resumes the waiting task on its strand.
  static void notify(std::shared_ptr<Waiter> waiter);

  // Returns once woken; throws operation_aborted when the task is stopped
  // first (and returns normally if it was woken all the same).
  static asio::awaitable<void> wait(std::shared_ptr<Waiter> waiter);

 private:
  asio::steady_timer timer_;
  std::atomic<bool> woken_{false};
};

// The waiters of one owner in arrival order; every call needs the owner's lock.
class WaitList {
 public:
  void push(std::shared_ptr<Waiter> waiter) { list_.push_back(std::move(waiter)); }
  // Removes the first waiter and marks it woken; notify it after unlocking.
  std::shared_ptr<Waiter> wake_one();
  // Removes the waiter if it is still waiting; false when it was woken already.
  bool remove(const Waiter* waiter);
  std::size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }

 private:
  std::deque<std::shared_ptr<Waiter>> list_;
};

// The stop request of one task. The signal is emitted on the task's strand,
// the only place where Asio allows it.
struct StopState {
  // The task owns its strand: once the task has ended, or its runtime has
  // destroyed it, there is nothing left to stop and no strand to post to.
  std::weak_ptr<TaskStrand> strand;
  asio::cancellation_signal signal;
  std::atomic<bool> requested{false};
};

// The error a task is collected as when it ended with an exception.
Error task_error(std::exception_ptr exception, bool stop_requested);

// Results of tasks in the order they finished, and who waits for them.
template <class T>
struct TaskResults {
  std::mutex mutex;
  std::condition_variable finished;  // for block_on only
  std::deque<Result<T>> ready;       // guarded by mutex
  std::size_t running = 0;           // guarded by mutex
  WaitList waiters;                  // guarded by mutex

  void finish(Result<T> result) {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mutex);
      --running;
      ready.push_back(std::move(result));
      next = waiters.wake_one();
    }
    finished.notify_all();
    if (next) Waiter::notify(std::move(next));
  }
};

template <class R>
struct TaskValue {
  using type = R;
};
template <class T>
struct TaskValue<Result<T>> {
  using type = T;
};

// Wraps a body into a coroutine whose value is default-constructible, as
// co_spawn wants, and of the form Result<T>.
template <class R>
asio::awaitable<std::optional<Result<task_value_t<R>>>> boxed(asio::awaitable<R> body) {
  if constexpr (std::is_void_v<R>) {
    co_await std::move(body);
    co_return Status{};
  } else {
    co_return Result<task_value_t<R>>(co_await std::move(body));
  }
}

template <class T>
asio::awaitable<std::optional<Result<T>>> next_result(std::shared_ptr<TaskResults<T>> results) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<Waiter> waiter;
    std::optional<Result<T>> taken;
    bool none_left = false;
    {
      std::lock_guard lock(results->mutex);
      if (!results->ready.empty()) {
        taken.emplace(std::move(results->ready.front()));
        results->ready.pop_front();
      } else if (results->running == 0) {
        none_left = true;
      } else {
        waiter = std::make_shared<Waiter>(executor);
        results->waiters.push(waiter);
      }
    }
    if (taken || none_left) co_return taken;

    // Leaving without taking (a stop, or the runtime shutting down): step out
    // of the queue, or hand a wake-up meant for us on to the next waiter.
    ScopeExit leave([&results, &waiter] {
      std::shared_ptr<Waiter> next;
      {
        std::lock_guard lock(results->mutex);
        if (!results->waiters.remove(waiter.get()) && !results->ready.empty()) next = results->waiters.wake_one();
      }
      if (next) Waiter::notify(std::move(next));
    });
    co_await Waiter::wait(waiter);
    leave.dismiss();
  }
}

// Starts a call on the blocking pool and hands its outcome back to the
// caller's executor. A named type, not a lambda: see Runtime::run_blocking.
template <class R>
struct BlockingCall {
  using Box = std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>>;

  asio::io_context::executor_type blocking;

  template <class Handler, class Job>
  void operator()(Handler handler, Job job) const {
    auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    asio::post(blocking, [handler = std::move(handler), job = std::move(job), home]() mutable {
      std::exception_ptr error;
      Box value{};
      try {
        if constexpr (std::is_void_v<R>) {
          job();
        } else {
          value.emplace(job());
        }
      } catch (...) {
        error = std::current_exception();
      }
      asio::dispatch(home, [handler = std::move(handler), error, value = std::move(value)]() mutable {
        std::move(handler)(error, std::move(value));
      });
    });
  }
};

}  // namespace detail

inline bool StopHandle::stop_requested() const { return state_ && state_->requested.load(std::memory_order_acquire); }

template <class Job>
asio::awaitable<std::invoke_result_t<Job&>> Runtime::run_job(asio::io_context::executor_type blocking, Job job) {
  using R = std::invoke_result_t<Job&>;
  using Box = typename detail::BlockingCall<R>::Box;
  [[maybe_unused]] Box box =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Box)>(
          detail::BlockingCall<R>{std::move(blocking)}, asio::use_awaitable, std::move(job));
  if constexpr (!std::is_void_v<R>) co_return std::move(*box);
}

template <class T>
StopHandle Runtime::start(std::shared_ptr<detail::TaskResults<T>> results,
                          asio::awaitable<std::optional<Result<T>>> body) {
  auto strand = std::make_shared<detail::TaskStrand>(asio::make_strand(worker_->get_executor()));
  auto stop = std::make_shared<detail::StopState>();
  stop->strand = strand;
  {
    std::lock_guard lock(results->mutex);
    ++results->running;
  }
  // Spawning from inside the strand makes the task start there, on a worker
  // thread, and orders it before any stop request posted after this call.
  asio::post(*strand, [strand, stop, results, body = std::move(body)]() mutable {
    asio::co_spawn(
        *strand, std::move(body),
        asio::bind_cancellation_slot(
            stop->signal.slot(), [strand, stop, results](std::exception_ptr error, std::optional<Result<T>> value) {
              if (error || !value) {
                results->finish(
                    std::unexpected(detail::task_error(error, stop->requested.load(std::memory_order_acquire))));
              } else {
                results->finish(std::move(*value));
              }
            }));
  });
  return StopHandle(std::move(stop));
}

}  // namespace zelkor::common
