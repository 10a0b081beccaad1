// A named mutex that serialises threads and processes alike.
//
// A Mutex named N is backed by the file N in the "mutex" subdirectory of the
// shared-file directory (tav/osdep/shared_unix_file.h; by default
// /var/tmp/vantree/shared/mutex/N), which every user may open and so take
// or block. A lock that only some users may have is backed by a private
// directory of theirs instead: flock on the directory itself, which only
// those who may list it can open, and which root or the effective user must
// own (a directory of another user is refused). Every process opens the
// backing file (or directory) and locks it with flock; inside a process a
// per-name ThreadMutex queues the threads, so that at most one thread per
// process waits in flock for a name.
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
// - Across fork: a child never shares its parent's lock. An inherited
//   Mutex still has the parent's open file description (whose flock is the
//   parent's) and the parent's per-process state (thread locks that the
//   parent's threads may hold). So each Mutex belongs to the process that
//   opened it: its first Lock or TryLock in another process opens a
//   descriptor of that process's own (closing the inherited copy) and
//   registers the name in a registry of that process's own; the child then
//   waits for its parent like any other process. Until then the child holds
//   nothing through it, Unlock there does nothing and IsHeldByCurrentThread
//   is false, whatever the parent held at the fork. Until that first use or
//   its destruction, the child's copy of the descriptor keeps the parent's
//   lock alive should the parent die holding it. A child must not construct
//   or destroy a Mutex if another thread was doing so at the fork. The
//   process learns its new id from a fork handler (pthread_atfork), so that
//   Lock and Unlock make no getpid call: a child must come from fork (or
//   another call that runs the fork handlers), not from a raw clone.
// - Across exec: the descriptor is close-on-exec, so a program started with
//   fork and exec never has the backing file, and a holder that dies frees
//   the lock even while the programs it started keep running.
// - No time-outs: Lock waits as long as another holder keeps the lock.
//
// Errors: construction raises InvalidArgument for an empty name or one with
// a '/', and PosixError (tav/osdep/shared_unix_file.h) when the directory or
// the backing file (or private directory) cannot be made or opened, is a
// symbolic link, is owned by another user (EPERM), or the backing file is
// anything but a regular file;
// a failed construction leaves no descriptor open and no name registered.
// Lock raises PosixError when flock fails or, in a forked child, when the
// backing file cannot be opened again. TryLock (false then), Unlock and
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
  // Backed by the file `name` in the shared mutex directory, which is
  // created (01777) when missing.
  explicit Mutex(const WideString& name);
  // Backed by the existing directory `privateDirectory` (system-call form)
  // itself, which root or the effective user must own; nothing is created.
  Mutex(const WideString& name, const NarrowString& privateDirectory);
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
