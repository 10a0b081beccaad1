// A recursive mutex for the threads of one process that knows its owner.
//
// - Recursive: the owner may lock again; the mutex is free once every Lock
//   (or successful TryLock) has been matched by an Unlock.
// - Owner-aware: Unlock from a thread that does not hold the mutex changes
//   nothing, and IsLockedByCurrentThread answers for the calling thread.
// - On a real-time kernel (IsRealTimeSystem) the mutex uses priority
//   inheritance, so that a low-priority holder cannot stall a high-priority
//   waiter indefinitely; elsewhere the system's default protocol.
// - Within one process only; across fork the child must not use a mutex
//   that another thread held.
//
// Contract: no operation throws. Creating the mutex or taking it fails only
// on a corrupt object or an exhausted system, which is treated as fatal
// (the process aborts) rather than letting two threads in.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

namespace ka::tav::osdep {

class ThreadMutex {
public:
  // Priority inheritance exactly when IsRealTimeSystem() is true.
  ThreadMutex();
  // Priority inheritance as asked, whatever the kernel (falls back to the
  // default protocol where the system lacks it).
  explicit ThreadMutex(bool priorityInheritance);
  ~ThreadMutex();
  ThreadMutex(const ThreadMutex&) = delete;
  ThreadMutex& operator=(const ThreadMutex&) = delete;

  // Blocks until the calling thread holds the mutex; adds one hold.
  void Lock();
  // False when another thread holds the mutex; otherwise as Lock, true.
  bool TryLock();
  // Gives back one hold of the calling thread; a no-op for other threads.
  void Unlock();
  bool IsLockedByCurrentThread() const;

private:
  void Init(bool priorityInheritance);
  void TakeOwnership();

  pthread_mutex_t mutex_;
  // Written by the owner only; read by any thread, which can only ever find
  // its own identity there while it holds the mutex.
  std::atomic<pthread_t> owner_{};
  int32_t count_ = 0;  // holds of the owner; touched only while holding mutex_
};

// Holds a ThreadMutex for its scope.
class ThreadMutexLock {
public:
  explicit ThreadMutexLock(ThreadMutex& mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~ThreadMutexLock() { mutex_.Unlock(); }
  ThreadMutexLock(const ThreadMutexLock&) = delete;
  ThreadMutexLock& operator=(const ThreadMutexLock&) = delete;

private:
  ThreadMutex& mutex_;
};

}  // namespace ka::tav::osdep
