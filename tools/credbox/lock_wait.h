// Telling the user that credbox waits for the store lock, and giving up.
//
// The library's Lock, and every library operation that takes the lock
// itself (opening the store, imports, removal), blocks without a word while
// another process holds the store lock. A LockWaitWatch is kept around each
// such call: once the call has waited a second for the store lock,
// "waiting for the store lock" is printed on standard error with the lock's
// directory (as store/store_lock.h places it for the selected store, so
// that whoever holds it can be found, e.g. with fuser), and when a limit was
// set with SetLockWaitLimit and the call still waits by then, the tool
// reports that it gave up and ends with kExitLockTimeout. Only the wait for
// the lock counts, as /proc/locks shows it (a blocked flock of this
// process), not the call's own work: a call that is merely slow goes on
// without a word. Where /proc/locks cannot be read, the whole call counts.
//
// A watcher thread does the timing; it is started on first use and lives
// until the process ends, or until StopLockWaitWatcher. The calls themselves stay on the caller's
// thread, because the store lock belongs to the thread that takes it.
//
// Watches do not nest; they are for the tool's main thread.
#pragma once

#include <cstdint>

namespace ka::credbox::cli {

// Below 0: wait as long as it takes. 0: give up as soon as a call waits for
// the store lock (seen in /proc/locks; where that cannot be read, after the
// quiet second). `json`: report giving up in JSON as well.
void SetLockWaitLimit(int64_t seconds, bool json);

// Ends the watcher thread and waits for it, outside any watch; the next
// watch starts it again. For a process that must end with no thread of its
// own left running, such as a test's child under memcheck, which counts the
// memory of a thread still running at exit as lost.
void StopLockWaitWatcher();

class LockWaitWatch {
public:
  LockWaitWatch();
  ~LockWaitWatch();
  LockWaitWatch(const LockWaitWatch&) = delete;
  LockWaitWatch& operator=(const LockWaitWatch&) = delete;
};

}  // namespace ka::credbox::cli
