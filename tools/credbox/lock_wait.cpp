#include "tools/credbox/lock_wait.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include "store/store_lock.h"
#include "tools/credbox/output.h"
#include "tools/credbox/store_check.h"
#include "tools/credbox/tool_error.h"

namespace ka::credbox::cli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kQuietTime{1};

// Never destroyed: the watcher thread may still wait on it while the
// process exits.
struct Watcher {
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = false;
  uint64_t generation = 0;
  Clock::time_point since;
  int64_t limitSeconds = 0;
  std::string lock;  // what the watched call waits for
  bool json = false;
  bool started = false;

  void Run() {
    std::unique_lock<std::mutex> hold(mutex);
    for (;;) {
      changed.wait(hold, [&] { return armed; });
      uint64_t watched = generation;
      auto stillWatched = [&] { return !armed || generation != watched; };
      if (changed.wait_until(hold, since + kQuietTime, stillWatched)) continue;
      std::fflush(stdout);
      std::fprintf(stderr, "credbox: waiting for the store lock (%s), which another process holds...\n",
                   lock.c_str());
      std::fflush(stderr);
      if (limitSeconds == 0) {
        changed.wait(hold, stillWatched);
        continue;
      }
      if (changed.wait_until(hold, since + std::chrono::seconds(limitSeconds), stillWatched)) continue;
      // The main thread is blocked inside the library and cannot be
      // unwound: report and end the process from here.
      ReportError("gave up waiting for the store lock after " + std::to_string(limitSeconds) +
                      " second(s) (--wait)",
                  kExitLockTimeout, json);
      FinishResults();
      std::fflush(nullptr);
      _exit(kExitLockTimeout);
    }
  }
};

Watcher& TheWatcher() {
  static Watcher* watcher = new Watcher();
  return *watcher;
}

}  // namespace

void SetLockWaitLimit(int64_t seconds, bool json) {
  Watcher& watcher = TheWatcher();
  std::lock_guard<std::mutex> hold(watcher.mutex);
  watcher.limitSeconds = seconds;
  watcher.json = json;
}

LockWaitWatch::LockWaitWatch() {
  Watcher& watcher = TheWatcher();
  // The library's own definition of where the lock is, for the store it
  // was pointed at.
  std::string lock = StoreLockDirectory(PublicAppDataDirectory());
  std::lock_guard<std::mutex> hold(watcher.mutex);
  watcher.lock = std::move(lock);
  if (!watcher.started) {
    watcher.started = true;
    std::thread([&watcher] { watcher.Run(); }).detach();
  }
  watcher.armed = true;
  ++watcher.generation;
  watcher.since = Clock::now();
  watcher.changed.notify_all();
}

LockWaitWatch::~LockWaitWatch() {
  Watcher& watcher = TheWatcher();
  std::lock_guard<std::mutex> hold(watcher.mutex);
  watcher.armed = false;
  watcher.changed.notify_all();
}

}  // namespace ka::credbox::cli
