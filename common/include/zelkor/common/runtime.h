// The asynchronous runtime: tasks are Asio C++20 coroutines on one pool of
// worker threads, blocking calls go to a separate pool, and waits (timers,
// semaphore permits, task results) hold no thread while they wait.
//
// Rules every task lives by:
// - Every task runs on its own strand of the worker pool. Start tasks with
//   Runtime::spawn, TaskSet::spawn or block_on; the semaphore and the result
//   waits below refuse to run anywhere else (std::logic_error).
// - A task that may outlive its caller holds shared ownership of everything it
//   touches: dropping a TaskHandle or a TaskSet neither stops nor waits for
//   the tasks it started; they go on to their end on their own.
// - A stop request (StopHandle::request_stop) is requested, not awaited. It
//   reaches the task on its strand and takes effect at the task's next wait:
//   the wait under way, or else the next one the task starts, throws
//   asio::system_error(operation_aborted), which unwinds the task. Code that
//   never waits again runs to its end. Waits are the timers, semaphore
//   acquires, joins and next() below, and every co_await of an Asio coroutine
//   or operation; a blocking call that has begun is let finish. Whoever
//   collects the task sees the stop as the error "task was stopped", never as
//   an exception; a task that ended with any other exception is collected as
//   "task failed: {what}".
// - No thread may block on a task that needs its own pool: block_on is for
//   threads outside the runtime only and refuses to run on one of its threads.
// - Transfers are not blocking calls: a task awaits them on the transfer
//   engine that stands beside its runtime (http::Client::fetch) and holds no
//   thread meanwhile; a stop request ends the transfer under way at once.
// - g++ 12 destroys a capturing lambda twice when the lambda is a temporary
//   inside a co_await expression. Name such a lambda before the co_await.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "zelkor/common/error.h"

namespace zelkor::common {

// What a task that was stopped at one of its waits is collected as.
inline constexpr std::string_view kTaskStoppedMessage = "task was stopped";

// True when a collected task error is the stop of that task.
bool is_task_stopped(const Error& error);

class Runtime;
class StopHandle;
template <class T>
class TaskHandle;
template <class T>
class TaskSet;

// Implementation details, defined in runtime_detail.h (included at the end).
namespace detail {

using WorkerExecutor = asio::io_context::executor_type;

class Waiter;
struct StopState;
template <class T>
struct TaskResults;
template <class R>
struct TaskValue;
template <class R>
struct BlockingCall;

// What a task of body type R yields: Result<T> for Result<T>, Status for void,
// Result<R> for any other R.
template <class R>
using task_value_t = typename TaskValue<R>::type;

void request_stop(const std::shared_ptr<StopState>& state);
template <class R>
asio::awaitable<std::optional<Result<task_value_t<R>>>> boxed(asio::awaitable<R> body);
template <class T>
asio::awaitable<std::optional<Result<T>>> next_result(std::shared_ptr<TaskResults<T>> results);

}  // namespace detail

// Asks a task to stop at its next wait. Copyable; an empty handle does nothing,
// and so does one whose task has ended or whose Runtime has been destroyed
// (a request made while the Runtime is being destroyed on another thread is
// not safe).
class StopHandle {
 public:
  StopHandle() = default;

  void request_stop() const {
    if (state_) detail::request_stop(state_);
  }
  bool stop_requested() const;

 private:
  friend class Runtime;
  template <class T>
  friend class TaskSet;
  explicit StopHandle(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::StopState> state_;
};

// A stop request that any thread can make and that reaches everything
// subscribed to it at once: the transfers of a job, a download's own source.
// Shared by pointer; a request is final.
class StopSource : public std::enable_shared_from_this<StopSource> {
 public:
  class Subscription;

  static std::shared_ptr<StopSource> create() { return std::make_shared<StopSource>(); }

  // Runs every subscribed callback once, on the calling thread, outside the
  // source's lock. Later requests do nothing.
  void request_stop();
  bool stop_requested() const { return requested_.load(std::memory_order_acquire); }

  // Runs `callback` at the first request (at once, here, when that was made
  // already). The callback may still run while the subscription is being
  // dropped on another thread, so it must stay harmless after that: it
  // should only forward the request (post it, or stop another source).
  [[nodiscard]] Subscription subscribe(std::function<void()> callback);

 private:
  void unsubscribe(std::uint64_t key);

  mutable std::mutex mutex_;
  std::atomic<bool> requested_{false};                                      // set under mutex_, read without it
  std::uint64_t next_key_ = 0;                                              // guarded by mutex_
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks_;  // guarded by mutex_
};

// Ends a subscription when dropped.
class StopSource::Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& other) noexcept : source_(std::move(other.source_)), key_(other.key_) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      source_ = std::move(other.source_);
      key_ = other.key_;
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }

  void reset() {
    if (auto source = std::move(source_)) source->unsubscribe(key_);
  }

 private:
  friend class StopSource;
  Subscription(std::shared_ptr<StopSource> source, std::uint64_t key) : source_(std::move(source)), key_(key) {}
  std::shared_ptr<StopSource> source_;
  std::uint64_t key_ = 0;
};

// The handle of one spawned task. Dropping it detaches the task.
template <class T>
class TaskHandle {
 public:
  TaskHandle() = default;

  // Waits for the task's end and yields its result once (a wait). A second
  // join yields an error, as does an empty handle.
  asio::awaitable<Result<T>> join() const { return join_results(results_); }

  bool is_finished() const {
    if (!results_) return false;
    std::lock_guard lock(results_->mutex);
    return results_->running == 0;
  }
  void request_stop() const { stop_.request_stop(); }
  StopHandle stop_handle() const { return stop_; }

 private:
  friend class Runtime;
  template <class R>
  friend Result<detail::task_value_t<R>> block_on(Runtime& runtime, asio::awaitable<R> task);

  TaskHandle(std::shared_ptr<detail::TaskResults<T>> results, StopHandle stop)
      : results_(std::move(results)), stop_(std::move(stop)) {}

  static asio::awaitable<Result<T>> join_results(std::shared_ptr<detail::TaskResults<T>> results) {
    if (!results) co_return fail("task handle is empty");
    std::optional<Result<T>> result = co_await detail::next_result(std::move(results));
    if (!result) co_return fail("task result already taken");
    co_return std::move(*result);
  }

  // Blocks the calling thread, which must not be one of the runtime's.
  Result<T> wait_blocking() {
    std::unique_lock lock(results_->mutex);
    results_->finished.wait(lock, [this] { return !results_->ready.empty(); });
    Result<T> result = std::move(results_->ready.front());
    results_->ready.pop_front();
    return result;
  }

  std::shared_ptr<detail::TaskResults<T>> results_;
  StopHandle stop_;
};

class Runtime {
 public:
  struct Options {
    std::size_t worker_threads = 0;    // 0: max(4, hardware concurrency)
    std::size_t blocking_threads = 0;  // 0: 16
  };

  Runtime();
  explicit Runtime(Options options);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops both pools and joins their threads, then destroys every task still
  // suspended (their locals are destroyed, nothing more of them runs). A
  // blocking call under way is let finish first. Must not run on a thread of
  // this runtime.
  ~Runtime();

  // The runtime whose thread (worker or blocking) calls this, or null.
  static Runtime* current();

  detail::WorkerExecutor executor() const { return worker_->get_executor(); }
  std::size_t worker_threads() const { return worker_count_; }
  std::size_t blocking_threads() const { return blocking_count_; }
  bool on_worker_thread() const;
  bool on_blocking_thread() const;
  bool on_own_thread() const { return on_worker_thread() || on_blocking_thread(); }

  // Starts a task on its own strand of the worker pool. It first runs on a
  // worker thread, never inside spawn. A body yielding Result<T> gives a
  // TaskHandle<T>, one yielding nothing a TaskHandle<void> (Status), one
  // yielding any other R a TaskHandle<R>. Safe from any thread.
  template <class R>
  TaskHandle<detail::task_value_t<R>> spawn(asio::awaitable<R> body) {
    using T = detail::task_value_t<R>;
    auto results = std::make_shared<detail::TaskResults<T>>();
    StopHandle stop = start(results, detail::boxed(std::move(body)));
    return TaskHandle<T>(std::move(results), std::move(stop));
  }

  // Runs fn(args...) on the blocking pool and resumes the task on its strand
  // with its value or exception. Not a wait: the call always runs to its end,
  // and a stop request that comes meanwhile takes effect at the next wait.
  //
  // g++ 12 destroys a capturing lambda twice when the lambda is a temporary
  // inside a co_await expression, so never write
  //   co_await runtime.run_blocking([path] { ... });            // double free
  // but name the lambda first, or pass a function and its arguments:
  //   auto job = [path] { ... };  co_await runtime.run_blocking(std::move(job));
  //   co_await runtime.run_blocking(&create_dirs, path);
  template <class F, class... Args>
  asio::awaitable<std::invoke_result_t<F, Args...>> run_blocking(F fn, Args... args) {
    auto job = [fn = std::move(fn), ... args = std::move(args)]() mutable -> decltype(auto) {
      return std::invoke(std::move(fn), std::move(args)...);
    };
    return run_job(blocking_->get_executor(), std::move(job));
  }

 private:
  template <class T>
  friend class TaskSet;

  // Hands the job to the blocking pool and resumes on the caller's strand.
  template <class Job>
  static asio::awaitable<std::invoke_result_t<Job&>> run_job(asio::io_context::executor_type blocking, Job job);

  // Starts the boxed body on a strand of its own; its result goes to `results`.
  template <class T>
  StopHandle start(std::shared_ptr<detail::TaskResults<T>> results, asio::awaitable<std::optional<Result<T>>> body);

  void run_thread(asio::io_context& context, bool blocking);

  std::size_t worker_count_;
  std::size_t blocking_count_;
  std::unique_ptr<asio::io_context> worker_;
  std::unique_ptr<asio::io_context> blocking_;
  std::optional<asio::executor_work_guard<detail::WorkerExecutor>> worker_work_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> blocking_work_;
  std::vector<std::thread> threads_;
};

// A set of tasks whose results are collected in the order the tasks finish.
// Dropping the set, or returning before every result is collected, neither
// stops nor waits for the tasks still running. Meant for one owning task.
template <class T>
class TaskSet {
 public:
  explicit TaskSet(Runtime& runtime) : runtime_(&runtime), results_(std::make_shared<detail::TaskResults<T>>()) {}

  // Starts a task whose body yields Result<T> (or nothing, for TaskSet<void>).
  template <class R>
  StopHandle spawn(asio::awaitable<R> body) {
    static_assert(std::is_same_v<detail::task_value_t<R>, T>, "the task must yield Result<T>");
    StopHandle stop = runtime_->start(results_, detail::boxed(std::move(body)));
    if (stops_.size() >= 2 * live_after_prune_ + 16) prune_stops();
    stops_.push_back(stop.state_);
    return stop;
  }

  // The next result in completion order, waiting if none is ready (a wait);
  // nullopt once every task's result has been taken.
  asio::awaitable<std::optional<Result<T>>> next() const { return detail::next_result(results_); }

  // Tasks spawned whose results have not been taken yet.
  std::size_t size() const {
    std::lock_guard lock(results_->mutex);
    return results_->running + results_->ready.size();
  }
  bool empty() const { return size() == 0; }

  // Asks every task of the set that has not ended to stop at its next wait.
  void request_stop_all() {
    for (const auto& weak : stops_) {
      if (auto state = weak.lock()) detail::request_stop(state);
    }
  }

 private:
  void prune_stops() {
    std::erase_if(stops_, [](const auto& weak) { return weak.expired(); });
    live_after_prune_ = stops_.size();
  }

  Runtime* runtime_;
  std::shared_ptr<detail::TaskResults<T>> results_;
  // A task's stop state lives until the task has been collected into results_.
  std::vector<std::weak_ptr<detail::StopState>> stops_;
  std::size_t live_after_prune_ = 0;
};

// Runs a task to its end and blocks the calling thread meanwhile. For threads
// outside the runtime only (tests, the harness, the shell's main thread):
// refused with an error on a worker or blocking thread of this runtime, where
// waiting could starve the very pool the task needs.
template <class R>
Result<detail::task_value_t<R>> block_on(Runtime& runtime, asio::awaitable<R> task) {
  if (runtime.on_own_thread()) return fail("block_on called on a thread of the runtime");
  auto handle = runtime.spawn(std::move(task));
  return handle.wait_blocking();
}

// Suspends the task for a while without holding a thread (a wait).
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

// Whether a stop request has reached the calling task, so that it can end on
// its own terms instead of at its next wait:
//   if (stop_requested(co_await asio::this_coro::cancellation_state)) ...
// A request reaches a task on its strand, that is once the task has been
// suspended since the request: after a run_blocking call, for instance. (Every
// co_await of another coroutine is a wait that throws once a stop has reached
// the task, which is why this takes the state instead of being one.)
inline bool stop_requested(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// ---------------------------------------------------------------- threads beside the tasks

// Threads for work that blocks for long or keeps a core busy beside the
// tasks: the patch engine's builders and hashers, an apply that waits for a
// download. With the two pools above, these are the only threads the
// process starts. Each of `count` threads runs body(index) once; join (or
// the destructor) waits for every one of them.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(std::size_t count, std::function<void(std::size_t index)> body);
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup() { join(); }

  // Waits for every thread; later calls do nothing.
  void join();
  std::size_t size() const { return threads_.size(); }

 private:
  std::vector<std::thread> threads_;
};

// A parallel for: runs task(i) for every i below a count on up to
// `max_threads` threads, the calling thread among them, and returns when all
// are done. The threads are started on first need and kept from one run to
// the next (with whatever they keep in thread-local storage); destroying it
// ends them. One run at a time.
class ParallelFor {
 public:
  explicit ParallelFor(std::size_t max_threads);
  ParallelFor(const ParallelFor&) = delete;
  ParallelFor& operator=(const ParallelFor&) = delete;
  ~ParallelFor();

  // Indices are handed out `batch` at a time. A count of at most one batch
  // runs on the calling thread alone.
  void run(std::size_t count, std::size_t batch, const std::function<void(std::size_t)>& task);

 private:
  void share();
  void serve();

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> threads_;                        // guarded by mutex_
  const std::function<void(std::size_t)>* task_ = nullptr;  // guarded by mutex_
  std::size_t count_ = 0;                                   // guarded by mutex_
  std::size_t batch_ = 1;                                   // guarded by mutex_
  std::atomic<std::size_t> next_{0};
  std::size_t busy_ = 0;          // guarded by mutex_: threads still at the run
  std::uint64_t generation_ = 0;  // guarded by mutex_
  bool stopping_ = false;         // guarded by mutex_
};

}  // namespace zelkor::common

#include "zelkor/common/runtime_detail.h"  // IWYU pragma: export
