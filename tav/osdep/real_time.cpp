#include "tav/osdep/real_time.h"

#include <atomic>
#include <fcntl.h>
#include <unistd.h>

#include "tav/osdep/retry_on_eintr.h"
#include "tav/osdep/scoped_handles.h"
#include "tav/osdep/spin_lock.h"
#include "tav/osdep/safe_open.h"

namespace ka::tav::osdep {

namespace internal {

bool ProbeRealTimeFile(const char* path) {
  ScopedFd fd(OpenDescriptor(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char first = 0;
  ssize_t got = RetryOnEintr([&] { return ::read(fd.Get(), &first, 1); });
  return got == 1 && first == '1';
}

}  // namespace internal

namespace {

bool ProbeKernel() { return internal::ProbeRealTimeFile("/sys/kernel/realtime"); }

// Constant-initialised, so that it is ready before any static initialiser
// runs: ThreadMutex objects built at load time ask for the answer.
class RealTimeCache {
public:
  constexpr explicit RealTimeCache(bool (*compute)()) : compute_(compute) {}

  bool Get() {
    if (!done_.load(std::memory_order_acquire)) {
      SpinLockGuard hold(lock_);
      if (!done_.load(std::memory_order_relaxed)) {
        value_ = compute_();
        done_.store(true, std::memory_order_release);
      }
    }
    return value_;
  }

private:
  SpinLock lock_;
  std::atomic<bool> done_{false};
  bool value_ = false;  // written once, under lock_, before done_ is set
  bool (*compute_)();
};

RealTimeCache g_realTime(&ProbeKernel);

}  // namespace

bool IsRealTimeSystem() { return g_realTime.Get(); }

}  // namespace ka::tav::osdep
