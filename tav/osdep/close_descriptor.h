// Closing descriptors and streams, with a flush to disk on real-time systems.
//
// On a real-time kernel (IsRealTimeSystem) the controller may lose power at
// any moment, so a descriptor or stream that was open for writing is first
// flushed to disk with fsync; elsewhere the data is left to the kernel.
// close and fclose are called exactly once and never repeated after EINTR:
// the descriptor is released either way and may already belong to another
// thread. The handle is closed also when the flush failed.
//
// Contract: never raises. The result is 0, or -1 when the flush or the close
// failed (errno from the failing call). Safe on any thread for handles that
// no other thread uses.
#pragma once

#include <cstdio>

#include "tav/osdep/scoped_handles.h"

namespace ka::tav::osdep {

int CloseDescriptor(int fd);
int CloseStream(FILE* stream);

struct CloseWithFlush {
  int operator()(int fd) const { return CloseDescriptor(fd); }
};

// Owns a descriptor and gives it back with CloseDescriptor.
using ScopedDescriptor = ScopedHandle<int, -1, CloseWithFlush>;

}  // namespace ka::tav::osdep
