/*
 * Provides the task runtime's pieces: a Waiter that parks a coroutine on a timer that never
 * expires, a FIFO counting semaphore for tasks, a stop source that runs its subscribed callbacks,
 * a Runtime with separate worker and blocking io_context pools, and plain-thread helpers for
 * fan-out loops. Semaphore waits go through WaitList and Waiter. A release marks the oldest waiter
 * woken under the semaphore's mutex, then posts a timer cancel to that waiter's strand once the
 * lock is dropped. The woken task checks the flag to tell a grant from a stop. Each pool thread
 * records its runtime and role in a thread-local, so Runtime can tell which pool a caller runs on.
 */
#include "zelkor/common/runtime.h"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <cstdio>
#include <stdexcept>
#include <typeinfo>

#include "runtime_internal.h"
#include "zelkor/common/os.h"
#include "zelkor/common/scope_exit.h"

namespace zelkor::common {

namespace {

// Set once per pool thread by run_thread; a thread the runtime did not start keeps the null
// runtime, so current() returns nullptr there.
struct ThreadRole {
  Runtime* runtime = nullptr;
  bool blocking = false;
};
thread_local ThreadRole this_thread_role;

}  // namespace

bool is_task_stopped(const Error& error) { return error.kind() == ErrorKind::task_stopped; }

// ---------------------------------------------------------------- waiting

namespace detail {

// The expiry is time_point::max, so the timer never fires on its own and only a cancel ends its
// wait.
Waiter::Waiter(const asio::any_io_executor& executor) : timer_(executor, std::chrono::steady_clock::time_point::max()) {
  // A wake-up is delivered on the strand the waiting task runs on; anywhere
  // else it could race with the task starting its wait.
  // (any_io_executor::target does not check the type in this Asio version.)
  if (executor.target_type() != typeid(TaskStrand)) {
    throw std::logic_error("this wait must run in a task started by the runtime");
  }
}

// Takes the waiter by value so the posted lambda keeps it alive until the cancel runs on the
// timer's executor, even if the waiting task has already gone.
void Waiter::notify(std::shared_ptr<Waiter> waiter) {
  auto executor = waiter->timer_.get_executor();
  asio::post(executor, [waiter = std::move(waiter)] { waiter->timer_.cancel(); });
}

asio::awaitable<void> Waiter::wait(std::shared_ptr<Waiter> waiter) {
  // The timer only ends by being cancelled: by notify, or by a stop request
  // through the task's cancellation slot. A stop that is already pending
  // throws here before the wait starts.
  if (!waiter->woken()) {
    (void)co_await waiter->timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  // as_tuple keeps the cancellation error from throwing, so this flag is what separates a notify
  // from a stop; a stop unwinds the task with operation_aborted, which task_error reports as
  // task_stopped when a stop was requested.
  if (!waiter->woken()) throw asio::system_error(asio::error::operation_aborted);
}

// Pops the oldest waiter and marks it woken; Permit::State calls this under its mutex and notifies
// the result after unlocking. An empty list gives nullptr, which release takes as keeping the
// permit.
std::shared_ptr<Waiter> WaitList::wake_one() {
  if (list_.empty()) return nullptr;
  std::shared_ptr<Waiter> waiter = std::move(list_.front());
  list_.pop_front();
  waiter->mark_woken();
  return waiter;
}

// False means the waiter is no longer queued, which in acquire_from means wake_one already took it
// and handed it a permit.
bool WaitList::remove(const Waiter* waiter) {
  auto it = std::find_if(list_.begin(), list_.end(), [waiter](const auto& w) { return w.get() == waiter; });
  if (it == list_.end()) return false;
  list_.erase(it);
  return true;
}

// The exchange lets only the first call act. The strand is held weakly, so once it is gone a stop
// only sets the flag; otherwise the terminal cancellation is emitted on the strand where the
// task's cancellation slot lives.
void request_stop(const std::shared_ptr<StopState>& state) {
  if (state->requested.exchange(true, std::memory_order_acq_rel)) return;
  if (auto strand = state->strand.lock()) {
    asio::post(*strand, [state] { state->signal.emit(asio::cancellation_type::terminal); });
  }
}

// A null exception means the task produced neither a value nor an exception. operation_aborted
// counts as a stop only when stop_requested is true; without a stop request the same error is an
// ordinary failure.
Error task_error(std::exception_ptr exception, bool stop_requested) {
  if (!exception) return Error("task failed: it ended without a result");
  try {
    std::rethrow_exception(exception);
  } catch (const asio::system_error& e) {
    if (stop_requested && e.code() == asio::error::operation_aborted)
      return Error(std::string(kTaskStoppedMessage), ErrorKind::task_stopped);
    return Error(fmt::format("task failed: {}", e.what()));
  } catch (const std::exception& e) {
    return Error(fmt::format("task failed: {}", e.what()));
  } catch (...) {
    return Error("task failed: unknown exception");
  }
}

}  // namespace detail

// ---------------------------------------------------------------- semaphore

struct Permit::State {
  explicit State(std::size_t permits) : available(permits) {}

  // Gives permits back, handing each to the first waiting task if there is one.
  void release(std::size_t count) {
    std::vector<std::shared_ptr<detail::Waiter>> woken;
    {
      std::lock_guard lock(mutex);
      // Each permit goes to the next waiter in FIFO order; once the queue is empty, the remaining
      // count - i go to available at once. Example: count 3 with one waiter: i=0 wakes it, i=1
      // finds none, available += 2.
      for (std::size_t i = 0; i < count; ++i) {
        if (auto waiter = waiters.wake_one()) {
          woken.push_back(std::move(waiter));
        } else {
          available += count - i;
          break;
        }
      }
    }
    // Each waiter was marked woken under the lock, so it cannot also be removed as a leaver;
    // notify only posts, so no task code runs here.
    for (auto& waiter : woken) detail::Waiter::notify(std::move(waiter));
  }

  mutable std::mutex mutex;
  std::size_t available;     // guarded by mutex
  detail::WaitList waiters;  // guarded by mutex
};

// Gives back the permit this object already holds before taking the other's, so assigning over a
// held permit does not keep two. The self check stops a permit releasing itself.
Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Permit::release() {
  // Moving state_ out first leaves this permit empty, so a second release or the destructor does
  // nothing.
  if (auto state = std::move(state_)) state->release(1);
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<Permit::State>(permits)) {}

// Static, with the state taken by value, so the coroutine keeps the shared state alive across its
// suspension even if the Semaphore is destroyed.
asio::awaitable<Permit> Semaphore::acquire_from(std::shared_ptr<Permit::State> state) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::shared_ptr<detail::Waiter> waiter;
  {
    std::lock_guard lock(state->mutex);
    // Takes a permit directly only when nobody is queued, so a newcomer never overtakes earlier
    // waiters.
    if (state->waiters.empty() && state->available > 0) {
      --state->available;
    } else {
      // Waiter throws logic_error here unless the executor is a TaskStrand, before anything is
      // queued.
      waiter = std::make_shared<detail::Waiter>(executor);
      state->waiters.push(waiter);
    }
  }
  if (!waiter) co_return Permit(std::move(state));

  // Leaving without the permit (a stop, or the runtime shutting down): step
  // out of the queue, or pass on a permit that was handed to us meanwhile.
  ScopeExit leave([&state, &waiter] {
    // If remove fails, wake_one already handed this waiter a permit, and release(1) passes it to
    // the next waiter or back to available.
    bool granted = false;
    {
      std::lock_guard lock(state->mutex);
      granted = !state->waiters.remove(waiter.get());
    }
    if (granted) state->release(1);
  });
  // A stop throws out of wait and runs the ScopeExit; a normal return means the permit was handed
  // over, so dismiss keeps it.
  co_await detail::Waiter::wait(waiter);
  leave.dismiss();
  co_return Permit(std::move(state));
}

asio::awaitable<Permit> Semaphore::acquire() const { return acquire_from(state_); }

// Refuses while tasks are queued, like acquire's fast path, so it never takes a permit ahead of
// them.
std::optional<Permit> Semaphore::try_acquire() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->waiters.empty() || state_->available == 0) return std::nullopt;
  --state_->available;
  return Permit(state_);
}

void Semaphore::add_permits(std::size_t count) const { state_->release(count); }

// Both counts are snapshots that can change as soon as the lock is dropped.
std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

// ---------------------------------------------------------------- stop source

void StopSource::request_stop() {
  // The callbacks are swapped out under the lock and run after it, so a callback may subscribe or
  // unsubscribe without deadlocking; only the first request runs them.
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  {
    std::lock_guard lock(mutex_);
    if (requested_.exchange(true, std::memory_order_acq_rel)) return;
    callbacks.swap(callbacks_);
  }
  for (auto& [key, callback] : callbacks) callback();
}

// The check and insert share request_stop's mutex, so each callback is run exactly once: by
// request_stop if stored, or right here on the caller's thread, with an empty Subscription, if the
// stop came first.
StopSource::Subscription StopSource::subscribe(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (!requested_.load(std::memory_order_acquire)) {
      const std::uint64_t key = ++next_key_;
      callbacks_.emplace_back(key, std::move(callback));
      return Subscription(shared_from_this(), key);
    }
  }
  callback();
  return {};
}

// After request_stop the list has been swapped out, so every key is missing and this returns
// without effect.
void StopSource::unsubscribe(std::uint64_t key) {
  std::function<void()> dropped;  // destroyed outside the lock
  std::lock_guard lock(mutex_);
  auto it = std::find_if(callbacks_.begin(), callbacks_.end(), [key](const auto& entry) { return entry.first == key; });
  if (it == callbacks_.end()) return;
  dropped = std::move(it->second);
  callbacks_.erase(it);
}

// ---------------------------------------------------------------- runtime

Runtime::Runtime() : Runtime(Options{}) {}

// Worker threads default to at least 4 even when hardware_concurrency reports 0, blocking threads
// to 16; each io_context gets its thread count as its concurrency hint.
Runtime::Runtime(Options options)
    : worker_count_(options.worker_threads != 0 ? options.worker_threads
                                                : std::max<std::size_t>(4, std::thread::hardware_concurrency())),
      blocking_count_(options.blocking_threads != 0 ? options.blocking_threads : 16),
      worker_(std::make_unique<asio::io_context>(static_cast<int>(worker_count_))),
      blocking_(std::make_unique<asio::io_context>(static_cast<int>(blocking_count_))) {
  // The work guards keep run() from returning on an empty queue, so pool threads stay until the
  // destructor stops the contexts.
  worker_work_.emplace(worker_->get_executor());
  blocking_work_.emplace(blocking_->get_executor());
  threads_.reserve(worker_count_ + blocking_count_);
  for (std::size_t i = 0; i < worker_count_; ++i) threads_.emplace_back([this] { run_thread(*worker_, false); });
  for (std::size_t i = 0; i < blocking_count_; ++i) threads_.emplace_back([this] { run_thread(*blocking_, true); });
}

Runtime::~Runtime() {
  // Joining would then include the calling thread itself, so the process aborts instead.
  if (on_own_thread()) {
    std::fputs("zelkor runtime destroyed on one of its own threads\n", stderr);
    std::abort();
  }
  // stop() makes run() return on every thread even while the work guards are held.
  worker_->stop();
  blocking_->stop();
  for (auto& thread : threads_) thread.join();
  worker_work_.reset();
  blocking_work_.reset();
  // Blocking jobs that never ran hold the continuations of worker tasks, so
  // they go first; the worker pool then destroys every task left suspended.
  blocking_.reset();
  worker_.reset();
}

// Null on any thread not started by a Runtime.
Runtime* Runtime::current() { return this_thread_role.runtime; }

bool Runtime::on_worker_thread() const { return this_thread_role.runtime == this && !this_thread_role.blocking; }

bool Runtime::on_blocking_thread() const { return this_thread_role.runtime == this && this_thread_role.blocking; }

// With a work guard held, run() returns only after stop(); an exception escaping a handler is
// logged and run() is entered again, so the thread stays in its pool.
void Runtime::run_thread(asio::io_context& context, bool blocking) {
  this_thread_role = ThreadRole{this, blocking};
  set_current_thread_name(blocking ? "zelkor-blocking" : "zelkor-worker");
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      // Tasks catch their own exceptions; this is a handler outside any task.
      std::fprintf(stderr, "zelkor runtime: uncaught exception in a handler: %s\n", e.what());
    } catch (...) {
      std::fputs("zelkor runtime: uncaught exception in a handler\n", stderr);
    }
  }
}

// ---------------------------------------------------------------- waits

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  // use_awaitable throws any error from the wait, such as a cancellation from a stop request.
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// ---------------------------------------------------------------- threads beside the tasks

ThreadGroup::ThreadGroup(std::size_t count, std::function<void(std::size_t index)> body) {
  threads_.reserve(count);
  // One shared copy of body serves all threads; each gets its own index from 0 to count - 1.
  auto shared = std::make_shared<std::function<void(std::size_t)>>(std::move(body));
  for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([shared, i] { (*shared)(i); });
}

// The joinable check lets join be called more than once.
void ThreadGroup::join() {
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

// A max_threads of 0 becomes 1, so every run then executes inline.
ParallelFor::ParallelFor(std::size_t max_threads) : max_threads_(std::max<std::size_t>(1, max_threads)) {}

ParallelFor::~ParallelFor() {
  {
    // Setting stopping_ under the mutex ensures a helper cannot miss it between checking its
    // predicate and sleeping.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void ParallelFor::run(std::size_t count, std::size_t batch, const std::function<void(std::size_t)>& task) {
  batch = std::max<std::size_t>(batch, 1);
  // wanted is the batch count, rounded up and capped. Example: count 10, batch 3 gives 4 batches;
  // with max_threads 8, the caller plus 3 helpers.
  const std::size_t wanted = std::min(max_threads_, (count + batch - 1) / batch);
  if (wanted <= 1) {
    for (std::size_t i = 0; i < count; ++i) task(i);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    while (threads_.size() + 1 < wanted) threads_.emplace_back([this] { serve(); });
    task_ = &task;
    count_ = count;
    batch_ = batch;
    next_.store(0, std::memory_order_relaxed);
    // busy_ counts helpers only, not the caller; helpers left over from an earlier, larger run are
    // woken and counted too.
    busy_ = threads_.size();
    // A new generation is what makes each sleeping helper take this run.
    ++generation_;
  }
  wake_.notify_all();
  // The caller takes batches too, then waits for the helpers.
  share();
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return busy_ == 0; });
  // task_ points at the caller's argument, which ends when run returns.
  task_ = nullptr;
}

// Takes batches of the run under way until none is left. task_, count_ and
// batch_ are set before the run's threads are woken and stay until it ends.
void ParallelFor::share() {
  // fetch_add hands each thread a disjoint start; starts past count_ end the loop and are
  // harmless, as run resets next_. Example: count 10, batch 3 gives starts 0, 3, 6, 9, the last
  // running only index 9.
  for (std::size_t start; (start = next_.fetch_add(batch_)) < count_;) {
    for (std::size_t i = start, end = std::min(count_, start + batch_); i < end; ++i) (*task_)(i);
  }
}

void ParallelFor::serve() {
  std::uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    // A helper created inside run waits for the lock run holds, so its first check already sees
    // the new generation; the predicate also absorbs spurious wakeups.
    wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    lock.unlock();
    share();
    lock.lock();
    // The last helper to finish wakes run.
    if (--busy_ == 0) done_.notify_one();
  }
}

}  // namespace zelkor::common
