/*
 * Tests the coroutine runtime by driving tasks from the plain test thread. A task is spawned, its
 * handle is polled until it finishes, and only then is it joined through block_on, so a task that
 * never ends fails the test instead of hanging it. Flags and counters are shared_ptrs, so tasks
 * can outlive the functions that spawned them, and weak_ptr watches show when a suspended task's
 * frame has been destroyed. Gates are Semaphores with no permits; a test opens them with
 * add_permits to choose the order in which tasks finish. A task that throws ends with the error
 * "task failed: " followed by the exception's message.
 */
#include "zelkor/common/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime_internal.h"
#include "zelkor/test_support/test.h"

namespace zelkor::common {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;
using Flag = std::shared_ptr<std::atomic<bool>>;
using Counter = std::shared_ptr<std::atomic<int>>;

using test_support::eventually;

Flag make_flag() { return std::make_shared<std::atomic<bool>>(false); }
Counter make_counter() { return std::make_shared<std::atomic<int>>(0); }

// Waits for a task's end from the test thread, failing the test instead of hanging.
template <class T>
Result<T> finish(Runtime& runtime, const TaskHandle<T>& handle) {
  // Joins only once the handle reports finished, and from the test thread, where block_on is
  // allowed.
  if (!eventually([&] { return handle.is_finished(); })) {
    ADD_FAILURE() << "task did not end";
    return fail("task did not end");
  }
  return block_on(runtime, handle.join());
}

// A task that ends once a permit of `gate` is free: tests open gates with add_permits.
awaitable<Result<int>> gated(Semaphore gate, int value) {
  (void)co_await gate.acquire();
  // Values 1 and 2 give the two ways a task can fail: an error result, and an exception that the
  // runtime reports as "task failed: task two threw".
  if (value == 1) co_return fail("task one failed");
  if (value == 2) throw std::runtime_error("task two threw");
  co_return value;
}

// owned is held only so that its use count shows when this suspended frame is destroyed.
awaitable<void> wait_for_gate(Semaphore gate, [[maybe_unused]] std::shared_ptr<int> owned) {
  (void)co_await gate.acquire();
}

// ---------------------------------------------------------------- semaphore

// Shaped like a chunk task: it owns the permit its driver took for it, and
// ends with a value, an error or an exception.
awaitable<Result<int>> chunk(int i, [[maybe_unused]] Permit permit, Counter in_flight, Counter most) {
  // Raises most to the highest in_flight count seen. The compare-exchange loop retries when
  // another chunk changed most at the same moment, and stops once most is already at least now.
  const int now = ++*in_flight;
  int seen = most->load();
  while (now > seen && !most->compare_exchange_weak(seen, now)) {
  }
  // The sleep keeps chunks running at the same time, so the peak can rise above 1.
  co_await sleep_for(2ms);
  --*in_flight;
  // i % 3 splits the 50 chunks into 17 successes (0, 3, …, 48), 17 errors (1, …, 49) and 16
  // exceptions (2, …, 47).
  if (i % 3 == 1) co_return fail("chunk failed");
  if (i % 3 == 2) throw std::runtime_error("chunk threw");
  co_return i;
}

awaitable<Result<std::vector<std::string>>> download(Runtime& runtime, Semaphore semaphore, Counter in_flight,
                                                     Counter most) {
  TaskSet<int> tasks(runtime);
  // The driver awaits a permit before each spawn, so it stalls while 12 chunks hold permits. Each
  // permit moves into its chunk and is returned when that chunk's frame ends, whatever the
  // outcome.
  for (int i = 0; i < 50; ++i) tasks.spawn(chunk(i, co_await semaphore.acquire(), in_flight, most));
  std::vector<std::string> outcomes;
  while (auto result = co_await tasks.next()) outcomes.push_back(*result ? "ok" : result->error().message());
  co_return outcomes;
}

TEST(Semaphore, NeverExceedsItsCountAndGetsEveryPermitBackWhateverTheOutcome) {
  Runtime runtime;
  Semaphore semaphore(12);
  Counter in_flight = make_counter();
  Counter most = make_counter();

  auto outcomes = finish(runtime, runtime.spawn(download(runtime, semaphore, in_flight, most)));

  ASSERT_OK(outcomes);
  EXPECT_EQ(outcomes->size(), 50u);
  EXPECT_EQ(std::count(outcomes->begin(), outcomes->end(), "ok"), 17);
  EXPECT_EQ(std::count(outcomes->begin(), outcomes->end(), "chunk failed"), 17);
  EXPECT_EQ(std::count(outcomes->begin(), outcomes->end(), "task failed: chunk threw"), 16);
  EXPECT_LE(most->load(), 12);
  EXPECT_GT(most->load(), 1);
  // All 12 permits are back and no acquire is still queued.
  EXPECT_EQ(semaphore.available(), 12u);
  EXPECT_EQ(semaphore.waiting(), 0u);
}

awaitable<Status> take_in_turn(int id, Semaphore semaphore, Semaphore gate, std::shared_ptr<std::vector<int>> order,
                               std::shared_ptr<std::mutex> order_mutex) {
  // The permit is held until the gate opens, so the next waiter cannot take it before this task
  // has recorded its turn.
  Permit permit = co_await semaphore.acquire();
  {
    std::lock_guard lock(*order_mutex);
    order->push_back(id);
  }
  (void)co_await gate.acquire();
  co_return Status{};
}

TEST(Semaphore, WaitersAreServedInArrivalOrderAndAStoppedWaiterLeavesTheQueue) {
  Runtime runtime;
  Semaphore semaphore(1);
  // The test holds the only permit, so all four tasks have to queue.
  std::optional<Permit> held = semaphore.try_acquire();
  ASSERT_TRUE(held);
  EXPECT_FALSE(semaphore.try_acquire());

  Semaphore gate(0);
  auto order = std::make_shared<std::vector<int>>();
  auto order_mutex = std::make_shared<std::mutex>();
  std::vector<TaskHandle<void>> tasks;
  for (int id = 0; id < 4; ++id) {
    tasks.push_back(runtime.spawn(take_in_turn(id, semaphore, gate, order, order_mutex)));
    // Each task is waited on until it is queued before the next is spawned, which fixes the
    // arrival order 0, 1, 2, 3.
    ASSERT_TRUE(eventually([&] { return semaphore.waiting() == static_cast<std::size_t>(id + 1); }));
  }

  // Stopping task 1 while it waits ends it with a stopped error and takes it off the queue,
  // leaving 3 waiters.
  tasks[1].request_stop();
  auto stopped = finish(runtime, tasks[1]);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(is_task_stopped(stopped.error())) << stopped.error().message();
  EXPECT_EQ(semaphore.waiting(), 3u);

  held->release();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(*order_mutex);
    return order->size() == 1;
  }));
  // The permit given back went straight to the first waiter, not to a newcomer.
  EXPECT_EQ(semaphore.available(), 0u);
  EXPECT_FALSE(semaphore.try_acquire());
  // The three remaining tasks each take one gate permit. When a task ends, its semaphore permit
  // passes to the next waiter, so the order becomes 0, 2, 3, and the stopped task 1 never appears.
  gate.add_permits(3);
  for (int id : {0, 2, 3}) EXPECT_TRUE(finish(runtime, tasks[id]));
  EXPECT_EQ(*order, (std::vector<int>{0, 2, 3}));
  EXPECT_EQ(semaphore.available(), 1u);
}

TEST(Semaphore, RefusesToWaitOutsideARuntimeTask) {
  asio::io_context context;
  Semaphore semaphore(0);
  std::exception_ptr error;
  // A plain io_context runs the acquire instead of a Runtime task, and the acquire fails with
  // logic_error rather than waiting.
  asio::co_spawn(context, semaphore.acquire(), [&](std::exception_ptr e, Permit) { error = e; });
  context.run();
  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error), std::logic_error);
}

// ---------------------------------------------------------------- task sets

awaitable<Result<std::vector<std::string>>> open_gates_in_turn(Runtime& runtime, std::vector<Semaphore> gates) {
  TaskSet<int> tasks(runtime);
  for (int i = 0; i < 4; ++i) tasks.spawn(gated(gates[i], i));
  std::vector<std::string> seen;
  // Opening gate 3 first yields 3 with 3 tasks left. Gate 1 yields "task one failed" with 2 left,
  // gate 0 yields 0 with 1 left, and gate 2 yields the thrown exception with none left.
  for (int i : {3, 1, 0, 2}) {
    gates[i].add_permits(1);
    auto result = co_await tasks.next();
    if (!result) co_return fail("the set ran dry");
    seen.push_back(*result ? std::to_string(**result) : result->error().message());
    seen.push_back(std::to_string(tasks.size()));
  }
  // Once the set is empty, next yields nothing.
  if (co_await tasks.next()) co_return fail("a result after the last");
  co_return seen;
}

TEST(TaskSet, YieldsResultsInTheOrderTasksFinish) {
  Runtime runtime;
  std::vector<Semaphore> gates{Semaphore(0), Semaphore(0), Semaphore(0), Semaphore(0)};
  auto seen = finish(runtime, runtime.spawn(open_gates_in_turn(runtime, gates)));
  ASSERT_OK(seen);
  EXPECT_EQ(*seen,
            (std::vector<std::string>{"3", "3", "task one failed", "2", "0", "1", "task failed: task two threw", "0"}));
}

awaitable<Result<int>> slow_with_side_effect(Semaphore gate, std::shared_ptr<std::atomic<int>> side_effect) {
  (void)co_await gate.acquire();
  side_effect->store(1);
  co_return 1;
}

awaitable<Result<int>> quick_failure() { co_return fail("first error"); }

awaitable<Status> return_at_first_error(Runtime& runtime, Semaphore gate,
                                        std::shared_ptr<std::atomic<int>> side_effect) {
  TaskSet<int> tasks(runtime);
  tasks.spawn(slow_with_side_effect(gate, std::move(side_effect)));
  tasks.spawn(quick_failure());
  while (auto result = co_await tasks.next()) {
    // Returns at the first error. The slow task is still waiting on its gate when the set goes out
    // of scope.
    if (!*result) co_return fail(result->error());
  }
  co_return Status{};
}

TEST(TaskSet, ReturningEarlyLeavesRunningTasksToFinishOnTheirOwn) {
  Runtime runtime;
  Semaphore gate(0);
  auto side_effect = std::make_shared<std::atomic<int>>(0);
  std::weak_ptr<std::atomic<int>> watch = side_effect;

  auto status = finish(runtime, runtime.spawn(return_at_first_error(runtime, gate, std::move(side_effect))));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "first error");

  // The driver and its set are gone; the slow task still waits, owning what it touches.
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(watch.lock()->load(), 0);
  // The test takes its own reference so it can see the store. Once that reference is dropped, the
  // end of the task's frame releases the last owner.
  auto side_effect_seen = watch.lock();
  gate.add_permits(1);
  EXPECT_TRUE(eventually([&] { return side_effect_seen->load() == 1; }));
  side_effect_seen.reset();
  EXPECT_TRUE(eventually([&] { return watch.expired(); }));
}

// ---------------------------------------------------------------- stop

struct StopCase {
  const char* name;
  bool busy_when_stopped;  // running without waiting when the stop is requested
  bool waits_afterwards;   // starts a wait after that
  // Whether the task is expected to end with "task was stopped" instead of returning 7.
  bool stopped;
};

awaitable<Result<int>> stop_subject(StopCase c, Flag started, Flag go_on, Flag reached_end) {
  started->store(true);
  if (c.busy_when_stopped) {
    while (!go_on->load()) std::this_thread::yield();
  }
  // Only a stop ends this hour-long sleep early, leaving reached_end unset.
  if (c.waits_afterwards) co_await sleep_for(1h);
  reached_end->store(true);
  co_return 7;
}

TEST(Stop, TakesEffectAtTheTasksNextWait) {
  const StopCase cases[] = {
      {"sleeping on a timer", false, true, true},
      {"busy, then waits", true, true, true},
      {"busy, never waits again", true, false, false},
  };
  Runtime runtime;
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    Flag started = make_flag(), go_on = make_flag(), reached_end = make_flag();
    TaskHandle<int> handle = runtime.spawn(stop_subject(c, started, go_on, reached_end));
    ASSERT_TRUE(eventually([&] { return started->load(); }));
    handle.request_stop();
    EXPECT_TRUE(handle.stop_handle().stop_requested());
    // Lets the busy cases leave their spin after the stop has been requested. The last case never
    // suspends again, so it runs to its end and returns 7.
    go_on->store(true);

    auto result = finish(runtime, handle);
    if (c.stopped) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), "task was stopped");
      EXPECT_FALSE(reached_end->load());
    } else {
      ASSERT_OK(result);
      EXPECT_EQ(*result, 7);
      EXPECT_TRUE(reached_end->load());
    }
  }
}

awaitable<Result<std::string>> check_after_blocking(Runtime& runtime, Flag release) {
  auto wait_for_release = [release] {
    while (!release->load()) std::this_thread::sleep_for(1ms);
  };
  co_await runtime.run_blocking(std::move(wait_for_release));
  // The task is not ended when it resumes from run_blocking. It reads the stop from its own
  // cancellation state, and the test expects it to find it set.
  if (stop_requested(co_await asio::this_coro::cancellation_state)) co_return std::string("saw the stop");
  co_return std::string("missed the stop");
}

TEST(Stop, ReachesATaskInABlockingCallWhichRunsToItsEnd) {
  Runtime runtime;
  Flag release = make_flag();
  TaskHandle<std::string> handle = runtime.spawn(check_after_blocking(runtime, release));
  // The stop is requested before release is set, so it arrives before the blocking function can
  // return.
  handle.request_stop();
  release->store(true);
  auto result = finish(runtime, handle);
  ASSERT_OK(result);
  EXPECT_EQ(*result, "saw the stop");
}

awaitable<Result<int>> quick(int value) { co_return value; }

awaitable<Result<int>> sleep_long() {
  co_await sleep_for(1h);
  co_return 0;
}

awaitable<Result<std::vector<std::string>>> stop_the_rest(Runtime& runtime) {
  TaskSet<int> tasks(runtime);
  for (int i = 0; i < 12; ++i) tasks.spawn(quick(i));
  // The twelve quick tasks are collected first, so the stop below reaches only the sleepers.
  for (int i = 0; i < 12; ++i) (void)co_await tasks.next();
  // The stop states of the tasks already collected are dropped along the way.
  for (int i = 0; i < 12; ++i) tasks.spawn(sleep_long());
  tasks.request_stop_all();
  std::vector<std::string> outcomes;
  while (auto result = co_await tasks.next()) outcomes.push_back(*result ? "ended" : result->error().message());
  co_return outcomes;
}

TEST(Stop, StopsEveryTaskOfASetThatIsStillRunning) {
  Runtime runtime;
  auto outcomes = finish(runtime, runtime.spawn(stop_the_rest(runtime)));
  ASSERT_OK(outcomes);
  EXPECT_EQ(*outcomes, std::vector<std::string>(12, "task was stopped"));

  StopHandle late;
  {
    Runtime gone;
    // Only the StopHandle is kept; the runtime is destroyed at the end of the block with the
    // sleeping task still suspended.
    late = gone.spawn(sleep_long()).stop_handle();
  }
  late.request_stop();  // its runtime is gone: nothing to do, nothing to crash
}

// ---------------------------------------------------------------- blocking work

struct ThreadsSeen {
  bool worker_before = false;
  bool blocking_inside = false;
  bool worker_inside = false;
  bool worker_after = false;
  int value = 0;
};

// Takes and returns a unique_ptr, which cannot be copied, so run_blocking must move its arguments
// and its result.
std::unique_ptr<int> note_threads(const Runtime* runtime, ThreadsSeen* seen, std::unique_ptr<int> value) {
  seen->blocking_inside = runtime->on_blocking_thread();
  seen->worker_inside = runtime->on_worker_thread();
  return value;
}

awaitable<Result<ThreadsSeen>> hop_to_blocking(Runtime& runtime) {
  ThreadsSeen seen;
  seen.worker_before = runtime.on_worker_thread();
  // run_blocking passes the extra arguments to the function, then resumes the task on a worker
  // thread with the function's return value.
  std::unique_ptr<int> value = co_await runtime.run_blocking(&note_threads, &runtime, &seen, std::make_unique<int>(5));
  seen.worker_after = runtime.on_worker_thread();
  seen.value = *value;
  co_return seen;
}

awaitable<Status> throw_while_blocking(Runtime& runtime) {
  // The exception thrown on the blocking thread comes back as the task failure "task failed: disk
  // on fire".
  co_await runtime.run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
  co_return Status{};
}

TEST(RunBlocking, RunsOffTheWorkerThreadsAndReturnsToThem) {
  Runtime runtime;
  auto seen = finish(runtime, runtime.spawn(hop_to_blocking(runtime)));
  ASSERT_OK(seen);
  EXPECT_TRUE(seen->worker_before);
  EXPECT_TRUE(seen->blocking_inside);
  EXPECT_FALSE(seen->worker_inside);
  EXPECT_TRUE(seen->worker_after);
  EXPECT_EQ(seen->value, 5);

  auto failed = finish(runtime, runtime.spawn(throw_while_blocking(runtime)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "task failed: disk on fire");
}

// Holds its blocking thread until sixteen calls are in at once, or gives up.
awaitable<Result<bool>> meet_fifteen_others(Runtime& runtime, Counter arrived) {
  // Each call counts itself in, then waits up to 20 s for the count to reach 16. All sixteen can
  // return true only if sixteen blocking calls hold threads at the same time.
  auto meet = [arrived] {
    ++*arrived;
    return eventually([&] { return arrived->load() >= 16; }, 20s);
  };
  co_return co_await runtime.run_blocking(std::move(meet));
}

awaitable<Result<int>> sixteen_calls(Runtime& runtime, Counter arrived) {
  TaskSet<bool> calls(runtime);
  for (int i = 0; i < 16; ++i) calls.spawn(meet_fifteen_others(runtime, arrived));
  int together = 0;
  while (auto result = co_await calls.next()) together += (*result && **result) ? 1 : 0;
  co_return together;
}

TEST(RunBlocking, SixteenBlockingCallsRunAtOnce) {
  Runtime runtime;
  EXPECT_GE(runtime.worker_threads(), 4u);
  EXPECT_GE(runtime.blocking_threads(), 16u);
  auto together = finish(runtime, runtime.spawn(sixteen_calls(runtime, make_counter())));
  ASSERT_OK(together);
  EXPECT_EQ(*together, 16);
}

// ---------------------------------------------------------------- block_on

awaitable<Result<int>> answer(int value) {
  if (value < 0) co_return fail("negative");
  co_return value;
}

awaitable<int> plain_value() { co_return 3; }

awaitable<void> throws_oops() {
  throw std::runtime_error("oops");
  co_return;
}

awaitable<Result<std::vector<std::string>>> block_inside(Runtime& runtime) {
  std::vector<std::string> seen;
  // block_on refuses on a worker thread and, below, on a blocking thread, returning an error
  // instead of waiting.
  seen.push_back(block_on(runtime, answer(1)).error().message());
  auto nested = [&runtime] { return block_on(runtime, answer(2)).error().message(); };
  seen.push_back(co_await runtime.run_blocking(nested));
  // Runtime::current() is set inside a task, while it is null on the test thread.
  seen.push_back(Runtime::current() == &runtime ? "current" : "not current");
  co_return seen;
}

TEST(BlockOn, RunsATaskFromOutsideAndRefusesOnTheRuntimesThreads) {
  Runtime runtime;
  EXPECT_EQ(block_on(runtime, answer(42)).value(), 42);
  EXPECT_EQ(block_on(runtime, answer(-1)).error().message(), "negative");
  // block_on also takes a task with a plain result, which it wraps, and a void task, whose
  // exception becomes an error.
  EXPECT_EQ(block_on(runtime, plain_value()).value(), 3);
  EXPECT_EQ(block_on(runtime, throws_oops()).error().message(), "task failed: oops");
  EXPECT_EQ(Runtime::current(), nullptr);

  auto seen = block_on(runtime, block_inside(runtime));
  ASSERT_OK(seen);
  EXPECT_EQ(*seen, (std::vector<std::string>{"block_on called on a thread of the runtime",
                                             "block_on called on a thread of the runtime", "current"}));
}

// ---------------------------------------------------------------- sleeping

awaitable<void> nap() { co_await sleep_for(200ms); }

awaitable<Result<int>> many_naps(Runtime& runtime) {
  TaskSet<void> sleepers(runtime);
  for (int i = 0; i < 200; ++i) sleepers.spawn(nap());
  int done = 0;
  while (auto result = co_await sleepers.next()) done += *result ? 1 : 0;
  co_return done;
}

TEST(Sleep, HoldsNoThreadWhileItWaits) {
  // Only two worker threads, so sleeps that held a thread would run two at a time: 200 naps × 200
  // ms / 2 = 20 s.
  Runtime runtime(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  const auto start = std::chrono::steady_clock::now();
  auto done = block_on(runtime, many_naps(runtime));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, 200);
  // Sleeps that each held one of the two threads would take 20 s in all.
  EXPECT_LT(elapsed, 10s);
}

// ---------------------------------------------------------------- shutdown

awaitable<void> hold_permit_and_sleep(Semaphore permits, [[maybe_unused]] std::shared_ptr<int> owned) {
  Permit permit = co_await permits.acquire();
  co_await sleep_for(1h);
}

awaitable<Status> join_other(TaskHandle<void> other, [[maybe_unused]] std::shared_ptr<int> owned) {
  co_return co_await other.join();
}

awaitable<void> collect_one(Runtime& runtime, Semaphore gate, std::shared_ptr<int> owned) {
  TaskSet<void> set(runtime);
  set.spawn(wait_for_gate(gate, owned));
  (void)co_await set.next();
}

awaitable<void> block_a_while(Runtime& runtime, Counter asked, Counter calls,
                              [[maybe_unused]] std::shared_ptr<int> owned) {
  ++*asked;
  auto call = [calls] {
    ++*calls;
    std::this_thread::sleep_for(500ms);
  };
  co_await runtime.run_blocking(std::move(call));
}

TEST(Runtime, ShutdownDestroysSuspendedTasksAndGivesBackTheirPermits) {
  Semaphore permits(1);
  Semaphore never(0);
  auto owned = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owned;
  Counter blocking_asked = make_counter();
  Counter blocking_calls = make_counter();
  {
    Runtime runtime(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
    runtime.spawn(hold_permit_and_sleep(permits, owned));
    // Waits until the sleeper holds the only permit, so the next task has to queue on permits.
    ASSERT_TRUE(eventually([&] { return permits.available() == 0; }));
    runtime.spawn(wait_for_gate(permits, owned));
    // The inner task waits on never, and the outer task waits on its join.
    runtime.spawn(join_other(runtime.spawn(wait_for_gate(never, owned)), owned));
    // collect_one's child becomes the second waiter on never.
    runtime.spawn(collect_one(runtime, never, owned));
    runtime.spawn(block_a_while(runtime, blocking_asked, blocking_calls, owned));  // takes the only blocking thread
    ASSERT_TRUE(eventually([&] { return blocking_calls->load() == 1; }));
    runtime.spawn(block_a_while(runtime, blocking_asked, blocking_calls, owned));  // queued behind it
    ASSERT_TRUE(eventually([&] { return blocking_asked->load() == 2; }));
    // One waiter on permits and two on never, so every task is suspended before the runtime is
    // destroyed.
    ASSERT_TRUE(eventually([&] { return permits.waiting() == 1 && never.waiting() == 2; }));
    // After this reset, only task frames own the int, so its expiry shows that every frame was
    // destroyed.
    owned.reset();
  }
  // Destroying the runtime destroyed every suspended frame, returned the sleeper's permit and
  // removed the waiters from both semaphores.
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(permits.available(), 1u);
  EXPECT_EQ(permits.waiting(), 0u);
  EXPECT_EQ(never.waiting(), 0u);
}

TEST(ThreadGroup, RunsEachIndexOnceOnThreadsOfItsOwnAndJoinWaitsForThem) {
  std::vector<std::atomic<int>> runs(4);
  std::atomic<int> others{0};
  const std::thread::id caller = std::this_thread::get_id();
  {
    // The group runs the function once for each index, each on a thread that is not the caller's.
    ThreadGroup group(runs.size(), [&](std::size_t i) {
      std::this_thread::sleep_for(10ms);  // still running when join begins
      if (std::this_thread::get_id() != caller) ++others;
      ++runs[i];
    });
    EXPECT_EQ(group.size(), runs.size());
    group.join();
    for (const auto& count : runs) EXPECT_EQ(count.load(), 1);
    // All four counts are already 1 after the first join, so join waited for the sleeping threads.
    group.join();  // a second join does nothing
  }
  EXPECT_EQ(others.load(), 4);
}

TEST(ParallelFor, RunsEveryIndexOnceAcrossRunsOnAtMostItsThreads) {
  ParallelFor workers(3);
  // The cases include an empty run and runs of no more than one batch, where the caller alone does
  // the work.
  for (const auto& [count, batch] : {std::pair<std::size_t, std::size_t>{1000, 4}, {7, 1}, {0, 1}, {3, 8}}) {
    std::vector<std::atomic<int>> runs(count);
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    // run returns only after every index has run, so the counts can be checked at once.
    workers.run(count, batch, [&](std::size_t i) {
      ++runs[i];
      std::lock_guard lock(mutex);
      if (std::find(threads.begin(), threads.end(), std::this_thread::get_id()) == threads.end()) {
        threads.push_back(std::this_thread::get_id());
      }
    });
    for (const auto& n : runs) EXPECT_EQ(n.load(), 1) << count;
    // No more than three distinct threads ran indices, the caller included.
    EXPECT_LE(threads.size(), 3u) << count;
    // One batch or less runs on the calling thread alone.
    if (count <= batch && count > 0) {
      EXPECT_EQ(threads, std::vector{std::this_thread::get_id()});
    }
  }
}

}  // namespace
}  // namespace zelkor::common
