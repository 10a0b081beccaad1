#include "tools/credbox/lock_wait.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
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
// How often a watched call is looked at: whether it waits for the lock.
constexpr std::chrono::milliseconds kLookInterval{50};

// Whether this process waits in flock right now: /proc/locks lists a
// blocked request as "N: -> FLOCK ADVISORY WRITE PID ...". The tool and the
// library take flock for the store's locks only (the store's, the pending
// requests'). Empty when /proc/locks cannot be read.
std::optional<bool> WaitingForFlock() {
  std::ifstream locks("/proc/locks");
  if (!locks) return std::nullopt;
  std::string pid = std::to_string(static_cast<long>(::getpid()));
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream words(line);
    std::string number, arrow, kind, advisory, access, holder;
    if (!(words >> number >> arrow) || arrow != "->") continue;
    if (words >> kind >> advisory >> access >> holder && kind == "FLOCK" && holder == pid) return true;
  }
  return locks.bad() ? std::nullopt : std::optional<bool>(false);
}

// Never destroyed: the watcher thread may still wait on it while the
// process exits.
struct Watcher {
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = false;
  uint64_t generation = 0;
  Clock::time_point since;
  int64_t limitSeconds = -1;  // <0: no limit; 0: do not wait
  std::string lock;  // what the watched call waits for
  bool json = false;
  bool stopping = false;
  std::thread thread;

  // Only the time a call waits for the lock counts, not the time it works
  // (opening a large store takes seconds on a slow controller): the call is
  // looked at every kLookInterval, and its wait counts from the first look
  // that finds it blocked in flock. Where /proc/locks cannot be read, the
  // whole call counts.
  void Run() {
    std::unique_lock<std::mutex> hold(mutex);
    for (;;) {
      changed.wait(hold, [&] { return armed || stopping; });
      if (stopping) return;
      uint64_t watched = generation;
      auto stillWatched = [&] { return !armed || generation != watched || stopping; };
      bool waiting = false;
      Clock::time_point waitingSince;
      bool announced = false;
      while (!changed.wait_for(hold, kLookInterval, stillWatched)) {
        hold.unlock();
        std::optional<bool> seen = WaitingForFlock();
        Clock::time_point now = Clock::now();
        hold.lock();
        if (stillWatched()) break;
        if (seen && !*seen) {
          waiting = false;
          continue;
        }
        if (!waiting) waitingSince = seen ? now : since;
        waiting = true;
        // --wait 0: the wait itself, or without /proc/locks the quiet second.
        if (limitSeconds == 0 && (seen || now - since >= kQuietTime))
          GiveUp("gave up: another process holds the store lock (--wait 0)");
        if (!announced && now - waitingSince >= kQuietTime) {
          std::fflush(stdout);
          std::fprintf(stderr, "credbox: waiting for the store lock (%s), which another process holds...\n",
                       lock.c_str());
          std::fflush(stderr);
          announced = true;
        }
        if (limitSeconds > 0 && now - waitingSince >= std::chrono::seconds(limitSeconds)) {
          GiveUp("gave up waiting for the store lock after " + std::to_string(limitSeconds) + " second(s) (--wait)");
        }
      }
    }
  }

  // The main thread is blocked inside the library and cannot be unwound:
  // report and end the process from here.
  [[noreturn]] void GiveUp(const std::string& text) {
    ReportError(text, kExitLockTimeout, json);
    FinishResults();
    std::fflush(nullptr);
    _exit(kExitLockTimeout);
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
  if (!watcher.thread.joinable()) watcher.thread = std::thread([&watcher] { watcher.Run(); });
  watcher.armed = true;
  ++watcher.generation;
  watcher.since = Clock::now();
  watcher.changed.notify_all();
}

void StopLockWaitWatcher() {
  Watcher& watcher = TheWatcher();
  {
    std::lock_guard<std::mutex> hold(watcher.mutex);
    if (!watcher.thread.joinable()) return;
    watcher.stopping = true;
    watcher.changed.notify_all();
  }
  watcher.thread.join();
  std::lock_guard<std::mutex> hold(watcher.mutex);
  watcher.stopping = false;
}

LockWaitWatch::~LockWaitWatch() {
  Watcher& watcher = TheWatcher();
  std::lock_guard<std::mutex> hold(watcher.mutex);
  watcher.armed = false;
  watcher.changed.notify_all();
}

}  // namespace ka::credbox::cli
