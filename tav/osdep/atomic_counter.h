// A 32-bit signed integer with atomic operations, the base of reference
// counting.
//
// Contract: every operation is an atomic read-modify-write (or load) and
// never fails. Arithmetic wraps around in two's complement. Setting a value
// is followed by a full memory fence. Increment, Decrement, Exchange and
// CompareExchange order memory at least as acquire-release operations, so a
// Decrement that brings a reference count to zero sees every write that other
// threads made before their own decrements, and the thread that then destroys
// the counted object may read it safely.
//
// Everything is inline: code compiled outside the library counts through the
// same header.
#pragma once

#include <atomic>
#include <cstdint>

namespace ka::tav::osdep {

class AtomicCounter {
public:
  explicit AtomicCounter(int32_t value = 0) noexcept { Set(value); }
  AtomicCounter(const AtomicCounter&) = delete;
  AtomicCounter& operator=(const AtomicCounter&) = delete;

  AtomicCounter& operator=(int32_t value) noexcept {
    Set(value);
    return *this;
  }

  // A sequentially consistent exchange: the store together with a full
  // fence (also a form that ThreadSanitizer understands, unlike a bare
  // fence).
  void Set(int32_t value) noexcept { value_.exchange(value, std::memory_order_seq_cst); }

  // Both return the new value.
  int32_t Increment() noexcept { return Add(value_.fetch_add(1, std::memory_order_acq_rel), 1u); }
  int32_t Decrement() noexcept { return Add(value_.fetch_sub(1, std::memory_order_acq_rel), ~0u); }

  // Stores `value`; returns the previous value.
  int32_t Exchange(int32_t value) noexcept { return value_.exchange(value, std::memory_order_acq_rel); }

  // Stores `desired` when the value equals `expected`; returns the previous
  // value either way.
  int32_t CompareExchange(int32_t expected, int32_t desired) noexcept {
    value_.compare_exchange_strong(expected, desired, std::memory_order_acq_rel,
                                   std::memory_order_acquire);
    return expected;
  }

  int32_t Get() const noexcept { return value_.load(std::memory_order_acquire); }

  bool operator==(int32_t a) const noexcept { return Get() == a; }
  bool operator!=(int32_t a) const noexcept { return Get() != a; }
  bool operator>(int32_t a) const noexcept { return Get() > a; }
  bool operator>=(int32_t a) const noexcept { return Get() >= a; }

private:
  // The new value from the old one, wrapping instead of overflowing.
  static int32_t Add(int32_t old, uint32_t delta) noexcept {
    return static_cast<int32_t>(static_cast<uint32_t>(old) + delta);
  }

  std::atomic<int32_t> value_;
};

static_assert(sizeof(AtomicCounter) == 4, "AtomicCounter is one 32-bit word");
static_assert(std::atomic<int32_t>::is_always_lock_free, "AtomicCounter needs lock-free 32-bit atomics");

}  // namespace ka::tav::osdep
