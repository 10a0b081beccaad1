// Repeats a system call while it fails with EINTR.
//
// Every system call of the library goes through this helper, except close:
// after an interrupted close the descriptor may already be released and
// reused by another thread, so close is called exactly once.
#pragma once

#include <cerrno>
#include <utility>

namespace ka::tav::osdep {

// Calls call() until it returns something other than failure with EINTR.
// Failure is the value `failure` (-1 for most calls, null for fopen and
// opendir); errno is left as the last call set it.
template <typename Call, typename Result = decltype(std::declval<Call&>()())>
Result RetryOnEintr(Call call, Result failure = Result(-1)) {
  Result result;
  do {
    result = call();
  } while (result == failure && errno == EINTR);
  return result;
}

}  // namespace ka::tav::osdep
