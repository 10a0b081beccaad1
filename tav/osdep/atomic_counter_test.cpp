#include "tav/osdep/atomic_counter.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <thread>
#include <vector>

namespace ka::tav::osdep {
namespace {

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

TEST(AtomicCounterTest, IncrementAndDecrementReturnTheNewValue) {
  struct Case {
    int32_t start;
    int32_t afterIncrement;
    int32_t afterDecrement;  // of the start value
  };
  const Case cases[] = {
      {0, 1, -1},
      {1, 2, 0},
      {-1, 0, -2},
      {kMax, kMin, kMax - 1},  // wraps, two's complement
      {kMin, kMin + 1, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    AtomicCounter up(c.start);
    EXPECT_EQ(up.Increment(), c.afterIncrement);
    EXPECT_EQ(up.Get(), c.afterIncrement);
    AtomicCounter down(c.start);
    EXPECT_EQ(down.Decrement(), c.afterDecrement);
    EXPECT_EQ(down.Get(), c.afterDecrement);
  }
}

TEST(AtomicCounterTest, ExchangeAndCompareExchangeReturnThePreviousValue) {
  AtomicCounter counter(5);
  EXPECT_EQ(counter.Exchange(9), 5);
  EXPECT_EQ(counter.Get(), 9);
  EXPECT_EQ(counter.CompareExchange(8, 1), 9);  // no match: unchanged
  EXPECT_EQ(counter.Get(), 9);
  EXPECT_EQ(counter.CompareExchange(9, 1), 9);  // match: stored
  EXPECT_EQ(counter.Get(), 1);
  counter = -4;
  EXPECT_EQ(counter.Get(), -4);
}

TEST(AtomicCounterTest, ComparisonsWithAnInteger) {
  AtomicCounter counter(3);
  EXPECT_TRUE(counter == 3);
  EXPECT_FALSE(counter == 4);
  EXPECT_TRUE(counter != 4);
  EXPECT_FALSE(counter != 3);
  EXPECT_TRUE(counter > 2);
  EXPECT_FALSE(counter > 3);
  EXPECT_TRUE(counter >= 3);
  EXPECT_FALSE(counter >= 4);
}

TEST(AtomicCounterTest, ConcurrentIncrementsAndDecrementsAreNotLost) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  AtomicCounter counter(0);
  std::vector<std::thread> threads;
  // Even threads add 2 per round, odd threads subtract 1 and add 1.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&counter, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (t % 2 == 0)
          counter.Increment();
        else
          counter.Decrement();
        counter.Increment();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter.Get(), kThreads / 2 * 2 * kRounds);
}

// The pattern of a reference count: each thread writes its part of a shared
// object, then gives up its reference; the thread whose decrement reaches
// zero reads the whole object, as a destructor would. Without acquire-release
// ordering on the decrement that read races with the other threads' writes
// (ThreadSanitizer reports it) and may see stale values.
TEST(AtomicCounterTest, DecrementToZeroSeesTheWritesOfEarlierDecrements) {
  constexpr int kThreads = 8;
  constexpr int kRepeats = 200;
  for (int repeat = 0; repeat < kRepeats; ++repeat) {
    int parts[kThreads] = {};
    AtomicCounter references(kThreads);
    std::atomic<int> lastSum{-1};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        parts[t] = t + 1;
        if (references.Decrement() == 0) {
          int sum = 0;
          for (int part : parts) sum += part;
          lastSum.store(sum);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(lastSum.load(), kThreads * (kThreads + 1) / 2);
  }
}

}  // namespace
}  // namespace ka::tav::osdep
