// Whether the kernel is a real-time (PREEMPT_RT) kernel.
//
// Contract: never fails and never throws. The answer is true when
// "/sys/kernel/realtime" can be opened and its first byte is '1', and false
// otherwise (missing, unreadable, empty or anything else). It is computed on
// the first call, once even when several threads make the first call
// together, and cached for the life of the process. It is safe to call from
// static initialisers.
#pragma once

namespace ka::tav::osdep {

bool IsRealTimeSystem();

namespace internal {

// The uncached probe of IsRealTimeSystem on any file: one open, one read of
// one byte, one close. For tests.
bool ProbeRealTimeFile(const char* path);

}  // namespace internal
}  // namespace ka::tav::osdep
