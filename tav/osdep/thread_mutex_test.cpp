#include "tav/osdep/thread_mutex.h"

#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

#include "tav/osdep/real_time.h"

namespace ka::tav::osdep {
namespace {

// Runs `body` on a thread of its own and returns its answer.
bool OnOtherThread(const std::function<bool()>& body) {
  bool result = false;
  std::thread([&] { result = body(); }).join();
  return result;
}

// True when another thread can take the mutex right now (it gives it back).
bool FreeForOthers(ThreadMutex& mutex) {
  return OnOtherThread([&] {
    if (!mutex.TryLock()) return false;
    mutex.Unlock();
    return true;
  });
}

// Mutexes built concurrently: the first ones run the one-time real-time
// probe from several threads at once (ThreadSanitizer checks its cache).
// Kept first so that nothing has asked for the answer before.
TEST(ThreadMutexConcurrencyTest, FirstMutexesBuiltConcurrently) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::vector<int> answers(kThreads, -1);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&answers, t] {
      ThreadMutex mutex;
      mutex.Lock();
      answers[t] = IsRealTimeSystem() ? 1 : 0;
      mutex.Unlock();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int answer : answers) EXPECT_EQ(answer, answers[0]);
}

// Every behaviour holds for each priority protocol, also the
// priority-inheritance one that only a real-time kernel chooses by itself.
enum class Protocol { kSystemChoice, kPriorityInheritance, kDefault };

class ThreadMutexTest : public ::testing::TestWithParam<Protocol> {
protected:
  ThreadMutexTest()
      : mutex_(GetParam() == Protocol::kSystemChoice
                   ? std::make_unique<ThreadMutex>()
                   : std::make_unique<ThreadMutex>(GetParam() == Protocol::kPriorityInheritance)) {}

  std::unique_ptr<ThreadMutex> mutex_;
};

INSTANTIATE_TEST_SUITE_P(Protocols, ThreadMutexTest,
                         ::testing::Values(Protocol::kSystemChoice, Protocol::kPriorityInheritance,
                                           Protocol::kDefault));

TEST_P(ThreadMutexTest, NestedHoldsFreeTheMutexOnlyAfterTheLastUnlock) {
  ThreadMutex& mutex = *mutex_;
  EXPECT_FALSE(mutex.IsLockedByCurrentThread());
  mutex.Lock();
  mutex.Lock();
  EXPECT_TRUE(mutex.TryLock());  // the owner may also try again
  EXPECT_TRUE(mutex.IsLockedByCurrentThread());

  mutex.Unlock();
  mutex.Unlock();
  EXPECT_TRUE(mutex.IsLockedByCurrentThread());
  EXPECT_FALSE(FreeForOthers(mutex));

  mutex.Unlock();
  EXPECT_FALSE(mutex.IsLockedByCurrentThread());
  EXPECT_TRUE(FreeForOthers(mutex));
}

TEST_P(ThreadMutexTest, OtherThreadCanNeitherTakeNorReleaseAHeldMutex) {
  ThreadMutex& mutex = *mutex_;
  mutex.Lock();
  EXPECT_FALSE(OnOtherThread([&] { return mutex.TryLock(); }));
  std::thread([&] { mutex.Unlock(); }).join();  // not the owner: changes nothing
  EXPECT_TRUE(mutex.IsLockedByCurrentThread());
  EXPECT_FALSE(FreeForOthers(mutex));
  mutex.Unlock();
  EXPECT_TRUE(FreeForOthers(mutex));
}

TEST_P(ThreadMutexTest, UnlockOfAFreeMutexChangesNothing) {
  ThreadMutex& mutex = *mutex_;
  mutex.Unlock();
  EXPECT_FALSE(mutex.IsLockedByCurrentThread());
  // Still a working mutex: one hold is still one hold.
  mutex.Lock();
  EXPECT_FALSE(FreeForOthers(mutex));
  mutex.Unlock();
  EXPECT_TRUE(FreeForOthers(mutex));
}

TEST_P(ThreadMutexTest, WaiterProceedsWhenTheOwnerUnlocks) {
  ThreadMutex& mutex = *mutex_;
  mutex.Lock();
  std::atomic<bool> waiting{false};
  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    waiting = true;
    mutex.Lock();
    entered = true;
    EXPECT_TRUE(mutex.IsLockedByCurrentThread());
    mutex.Unlock();
  });
  while (!waiting) std::this_thread::yield();
  EXPECT_FALSE(entered);  // cannot have entered: the mutex is held here
  mutex.Unlock();
  waiter.join();
  EXPECT_TRUE(entered);
}

TEST_P(ThreadMutexTest, ExcludesOtherThreads) {
  ThreadMutex& mutex = *mutex_;
  constexpr int kThreads = 6;
  constexpr int kRounds = 2000;
  int counter = 0;  // deliberately not atomic: the mutex guards it
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        ThreadMutexLock outer(mutex);
        ThreadMutexLock inner(mutex);
        int seen = counter;
        counter = seen + 1;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, kThreads * kRounds);
  EXPECT_TRUE(FreeForOthers(mutex));
}

}  // namespace
}  // namespace ka::tav::osdep
