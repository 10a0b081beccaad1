/*
 * Reports a failed check as file:line plus the condition text, then aborts without running
 * destructors.
 */
#include "tav/debug_check.h"

#include <cstdio>
#include <cstdlib>

namespace ka::tav {

void DebugCheckFailed(const char* condition, const char* file, int line) noexcept {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  std::abort();
}

}  // namespace ka::tav
