/*
 * Checks the threading primitives the program runs on: spawned tasks, a first-come gate, a mutex
 * that owns its value, a notifier, a channel and a sleep. The tests force the order of events with
 * promises, atomics and the gate's own queue count rather than with pauses where they can. Time
 * limits serve two ends: an upper bound turns a hang into a failure, and a lower bound shows that
 * a wait did not end early.
 */
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace tallymere::rt {
namespace {

using namespace std::chrono_literals;

using tallymere::testing::eventually;

// The first task's exception must stay inside that task; if it escaped its thread, std::terminate
// would end the whole test run.
TEST(Spawn, RunsOnAnotherThreadAndSurvivesAThrowingTask) {
  spawn([] { throw std::runtime_error("boom"); });
  std::promise<std::thread::id> ran;
  spawn([&] { ran.set_value(std::this_thread::get_id()); });
  auto f = ran.get_future();
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
}

TEST(Spawn, BlockingTasksDoNotStarveEachOther) {
  // Many tasks blocked at once must not keep a later one from running.
  std::promise<void> release;
  auto gate = release.get_future().share();
  // Each task holds its own copy of the shared future and blocks a thread on it. With a pool of 64
  // threads or fewer, the later task would sit in the queue until the release and miss its two
  // seconds.
  for (int i = 0; i < 64; ++i) spawn([gate] { gate.wait(); });
  std::promise<void> late;
  spawn([&] { late.set_value(); });
  EXPECT_EQ(late.get_future().wait_for(2s), std::future_status::ready);
  release.set_value();
}

TEST(FifoGate, WaitersAreServedInArrivalOrder) {
  FifoGate gate;
  // queued() counts the holder as well as the waiters. It is 1 here, and 2 once waiter 0 has
  // joined, hence the `i + 2` in the loop.
  auto holder = gate.acquire();
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto g = gate.acquire();
      std::lock_guard lk(m);
      // The gate is still held at this point, so the indices are appended in the order in which
      // the gate let the threads in.
      order.push_back(i);
    });
    // Each waiter takes its ticket before the next one starts.
    ASSERT_TRUE(eventually([&] { return gate.queued() == static_cast<std::uint64_t>(i) + 2; }));
  }
  holder.release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(gate.queued(), 0u);
}

TEST(FifoGate, TryAcquireNeverOvertakesAWaiter) {
  FifoGate gate;
  auto holder = gate.acquire();
  EXPECT_FALSE(gate.try_acquire());
  std::atomic<bool> waiter_in{false};
  std::promise<void> let_go;
  std::thread waiter([&] {
    auto g = gate.acquire();
    waiter_in = true;
    let_go.get_future().wait();
  });
  ASSERT_TRUE(eventually([&] { return gate.queued() == 2; }));
  holder.release();
  // Waiting for the waiter to get in makes the next check certain: the gate is then held until
  // let_go is set.
  ASSERT_TRUE(eventually([&] { return waiter_in.load(); }));
  EXPECT_FALSE(gate.try_acquire());
  let_go.set_value();
  waiter.join();
  auto g = gate.try_acquire();
  EXPECT_TRUE(g && g->owns());
}

// Ownership moves from a to b to c, and the count stays at 1 throughout. At the end of the block
// all three guards are destroyed, but only c still has a place to give back.
TEST(FifoGate, GuardReleasesOnceWhenMovedAndDestroyed) {
  FifoGate gate;
  {
    auto a = gate.acquire();
    FifoGate::Guard b = std::move(a);
    EXPECT_FALSE(a.owns());
    EXPECT_TRUE(b.owns());
    FifoGate::Guard c;
    c = std::move(b);
    EXPECT_EQ(gate.queued(), 1u);
  }
  EXPECT_EQ(gate.queued(), 0u);
  EXPECT_TRUE(gate.try_acquire());
}

TEST(Mutex, TryLockGivesUpWhileBusyAndLockSeesTheValue) {
  Mutex<std::vector<int>> m;
  {
    auto g = m.lock();
    g->push_back(1);
    EXPECT_FALSE(m.try_lock());
    // From another thread too: try_lock must not wait.
    auto other = std::async(std::launch::async, [&] { return m.try_lock().has_value(); });
    // `g` is still held while get() waits, so a try_lock that blocked would hang here instead of
    // returning empty.
    EXPECT_FALSE(other.get());
  }
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  (*g)->push_back(2);
  // The first star opens the optional, the second reaches the value through the guard.
  EXPECT_EQ(**g, (std::vector<int>{1, 2}));
}

TEST(Mutex, ConcurrentIncrementsAreNotLost) {
  Mutex<long> counter(0);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // The guard lives for one iteration and covers the read and the write of the increment.
        // Eight threads of 2000 rounds must give exactly 16000.
        auto g = counter.lock();
        ++*g;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(*counter.lock(), 16000);
}

TEST(Notifier, WakesEveryoneWaitingNowButStoresNoPermit) {
  Notifier n;
  std::atomic<int> woken{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      auto t = n.prepare();
      ++ready;
      if (n.wait_for(t, 5s)) ++woken;
    });
  // A thread counts as ready once it has its ticket, not once it sleeps. Notifying after four
  // tickets therefore reaches all four, even one that has yet to call wait_for.
  ASSERT_TRUE(eventually([&] { return ready.load() == 4; }));
  n.notify_waiters();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woken.load(), 4);
  // A waiter that registers after the notify is not woken by it.
  auto late = n.prepare();
  EXPECT_FALSE(n.wait_for(late, 30ms));
}

TEST(Notifier, ANotifyBetweenPrepareAndWaitIsNotLost) {
  Notifier n;
  auto t = n.prepare();
  n.notify_waiters();  // lands after the check, before the wait
  const auto start = Clock::now();
  EXPECT_TRUE(n.wait_until(t, start + 5s));
  // Returning well before the five-second limit shows that the wait ended through the notify.
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(Notifier, TimedWaitEndsAfterItsLimit) {
  Notifier n;
  const auto start = Clock::now();
  EXPECT_FALSE(n.wait_for(n.prepare(), 60ms));
  EXPECT_GE(Clock::now() - start, 60ms);
}

// Closing refuses new items but keeps those already queued: "a" and "b" still come out, and only
// then does a receive report the end.
TEST(Channel, DeliversInOrderThenEndsAfterClose) {
  Channel<std::string> ch;
  EXPECT_TRUE(ch.send("a"));
  EXPECT_TRUE(ch.send("b"));
  ch.close();
  EXPECT_FALSE(ch.send("c"));
  auto r1 = ch.receive_for(1s);
  auto r2 = ch.receive();
  auto r3 = ch.receive_for(1s);
  ASSERT_TRUE(r1.has_item());
  ASSERT_TRUE(r2.has_item());
  EXPECT_EQ(*r1.item, "a");
  EXPECT_EQ(*r2.item, "b");
  EXPECT_TRUE(r3.ended());
  EXPECT_FALSE(r3.item);
}

TEST(Channel, TimedReceiveTimesOutAndWakesOnSendOrClose) {
  Channel<int> ch;
  // Empty but open counts as timed out; ended is kept for a channel that is closed and drained.
  EXPECT_TRUE(ch.try_receive().timed_out());
  const auto start = Clock::now();
  EXPECT_TRUE(ch.receive_for(40ms).timed_out());
  EXPECT_GE(Clock::now() - start, 40ms);

  std::thread producer([&] {
    std::this_thread::sleep_for(20ms);
    ch.send(7);
    std::this_thread::sleep_for(20ms);
    ch.close();
  });
  auto got = ch.receive_for(5s);
  ASSERT_TRUE(got.has_item());
  EXPECT_EQ(*got.item, 7);
  EXPECT_TRUE(ch.receive_for(5s).ended());
  producer.join();
}

TEST(Sleep, SleepsAtLeastTheDurationAndIgnoresNegative) {
  const auto start = Clock::now();
  sleep_for(-5s);
  sleep_for(25ms);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 25ms);
  // The upper bound catches a negative duration that is turned into a long wait.
  EXPECT_LT(took, 2s);
}

}  // namespace
}  // namespace tallymere::rt
