// Checks of the library's own invariants (a lock that the caller must hold,
// for example), compiled into every build but Release and MinSizeRel: the
// build defines KA_DEBUG_CHECKS for them. A failed check names itself on
// standard error and aborts; it marks a fault of the library, never of its
// input or its caller. Without KA_DEBUG_CHECKS the condition is not
// evaluated.
#pragma once

namespace ka::tav {

[[noreturn]] void DebugCheckFailed(const char* condition, const char* file, int line) noexcept;

}  // namespace ka::tav

#if defined(KA_DEBUG_CHECKS)
#define KA_DEBUG_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::ka::tav::DebugCheckFailed(#condition, __FILE__, __LINE__))
#else
#define KA_DEBUG_CHECK(condition) static_cast<void>(0)
#endif
