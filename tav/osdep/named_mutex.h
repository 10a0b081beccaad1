// A named mutex that serialises threads and processes alike.
//
// A Mutex named N is backed by the file N in the "mutex" subdirectory of the
// shared-file directory (tav/osdep/shared_unix_file.h; by default
// /var/tmp/vantree/shared/mutex/N). Every process opens that file and locks
// it with flock; inside a process a per-name ThreadMutex queues the threads,
// so that at most one thread per process waits in flock for a name.
//
// How the lock behaves:
// - Per process and per thread: one thread of one process holds a name at a
//   time. The holding thread may Lock the same Mutex object again; every Lock
//   and every successful TryLock needs one Unlock, and the name is free once
//   the last one is made. Unlock from a thread that does not hold the name
//   does nothing.
// - A thread must not Lock a second Mutex object of a name it holds through
//   another object: the second descriptor waits in flock for the first one's
//   lock forever. (TryLock answers false there instead.)
// - Names are matched without regard to letter case inside a process (they
//   share one thread lock) but name different backing files, so processes
//   only exclude each other under exactly the same name.
// - The lock is advisory: flock on the open file description of this
//   object's descriptor. It keeps nothing else from opening the file.
// - The kernel drops the lock when the holding process exits or dies, also by
//   SIGKILL (unless a forked child still has the descriptor, see below), so a
//   waiter in another process then proceeds.
// - Across fork: the child's copy of the descriptor shares the open file
//   description and with it the lock. A lock held at fork stays held until
//   it is unlocked (which frees it for parent and child alike) or every copy
//   of the descriptor is closed; a child that merely exits does not free its
//   parent's lock. The child also inherits the per-process registry as it
//   was, thread locks held by the parent's threads included, which no thread
//   of the child can ever take: a child that does not exec must not use a
//   name that was held, or being taken, at the fork (through inherited or
//   new objects), and must not construct or destroy a Mutex if another thread
//   was doing so at the fork.
// - Across exec: the descriptor is close-on-exec, so a program started with
//   fork and exec never has the backing file, and a holder that dies frees
//   the lock even while the programs it started keep running.
// - No time-outs: Lock waits as long as another holder keeps the lock.
//
// Errors: construction raises PosixError (or the CreateDirectory exceptions)
// when the directory or the backing file cannot be made or opened, or when
// the backing file is a symbolic link or anything but a regular file with a
// single name; a failed construction leaves no descriptor open and no name
// registered. Lock raises PosixError when flock fails. TryLock, Unlock and
// destruction raise nothing.
//
// Thread-safety: a Mutex object may be shared by the threads of a process.
// The backing file is never removed.
#pragma once

#include <memory>

#include "tav/string_base.h"
#include "tav/thread_annotations.h"

namespace ka::tav::osdep {

class KA_CAPABILITY("mutex") Mutex {
public:
  explicit Mutex(const WideString& name);
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Blocks until the calling thread of this process holds the name.
  void Lock() KA_ACQUIRE();
  // Takes the name when that needs no waiting; true when it was taken.
  bool TryLock() KA_TRY_ACQUIRE(true);
  // Gives back one hold of the calling thread.
  void Unlock() KA_RELEASE();
  // True while the calling thread holds the name (through this object or
  // another of the same name); for checking a caller's promise to hold it.
  bool IsHeldByCurrentThread() const;

  const WideString& Name() const;

private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Holds a Mutex for its scope.
class KA_SCOPED_CAPABILITY MutexLock {
public:
  explicit MutexLock(Mutex& mutex) KA_ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~MutexLock() KA_RELEASE() { mutex_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

private:
  Mutex& mutex_;
};

}  // namespace ka::tav::osdep
