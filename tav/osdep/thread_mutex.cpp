#include "tav/osdep/thread_mutex.h"

#include <cstdlib>

#include "tav/osdep/real_time.h"

namespace ka::tav::osdep {

namespace {

int InitMutex(pthread_mutex_t* mutex, int protocol) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return -1;
  int rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  if (rc == 0) rc = pthread_mutexattr_setprotocol(&attr, protocol);
  if (rc == 0) rc = pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  return rc;
}

}  // namespace

ThreadMutex::ThreadMutex() { Init(IsRealTimeSystem()); }

ThreadMutex::ThreadMutex(bool priorityInheritance) { Init(priorityInheritance); }

ThreadMutex::~ThreadMutex() { pthread_mutex_destroy(&mutex_); }

void ThreadMutex::Init(bool priorityInheritance) {
  // A kernel without priority-inheritance futexes refuses the protocol;
  // a plain recursive mutex is still correct there.
  if (priorityInheritance && InitMutex(&mutex_, PTHREAD_PRIO_INHERIT) == 0) return;
  if (InitMutex(&mutex_, PTHREAD_PRIO_NONE) != 0) std::abort();
}

void ThreadMutex::Lock() {
  // A recursive mutex refuses only when it is corrupt or its hold count
  // overflows; going on without it would let two threads in.
  if (pthread_mutex_lock(&mutex_) != 0) std::abort();
  TakeOwnership();
}

bool ThreadMutex::TryLock() {
  if (pthread_mutex_trylock(&mutex_) != 0) return false;
  TakeOwnership();
  return true;
}

void ThreadMutex::Unlock() {
  if (!IsLockedByCurrentThread()) return;
  if (count_ > 0) --count_;
  if (count_ == 0) owner_.store(pthread_t{}, std::memory_order_relaxed);
  pthread_mutex_unlock(&mutex_);
}

bool ThreadMutex::IsLockedByCurrentThread() const {
  return pthread_equal(owner_.load(std::memory_order_relaxed), pthread_self()) != 0;
}

void ThreadMutex::TakeOwnership() {
  owner_.store(pthread_self(), std::memory_order_relaxed);
  ++count_;
}

}  // namespace ka::tav::osdep
