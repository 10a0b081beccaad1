// A growable byte buffer for reads of unknown length.
//
// The buffer owns one malloc'ed block and grows and shrinks at its end: Grow
// makes room for more bytes and returns where they go, Shrink gives bytes
// back from the end. Capacity grows geometrically, so repeated small grows
// are amortised; shrinking keeps the block.
//
// Errors: Grow raises exception::OutOfRange when the size would not fit 32
// bits and std::bad_alloc when memory runs out; either leaves the buffer as
// it was. A buffer is used by one thread at a time; it can be moved, not
// copied.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

#include "tav/exception.h"

namespace ka::tav {

class AutoBuffer {
public:
  AutoBuffer() noexcept = default;
  ~AutoBuffer() { std::free(data_); }
  AutoBuffer(AutoBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  AutoBuffer& operator=(AutoBuffer&& other) noexcept {
    if (this != &other) {
      std::free(data_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  AutoBuffer(const AutoBuffer&) = delete;
  AutoBuffer& operator=(const AutoBuffer&) = delete;

  uint8_t* Data() noexcept { return data_; }
  const uint8_t* Data() const noexcept { return data_; }
  uint32_t Size() const noexcept { return size_; }
  uint32_t Capacity() const noexcept { return capacity_; }

  // Adds `count` bytes (uninitialised) at the end; returns the first of them.
  uint8_t* Grow(uint32_t count) {
    if (count > UINT32_MAX - size_) KA_THROW(exception::OutOfRange());
    uint32_t needed = size_ + count;
    if (needed > capacity_) Reallocate(needed > UINT32_MAX / 2 ? needed : std::max(needed, 2 * capacity_));
    uint8_t* added = data_ + size_;
    size_ = needed;
    return added;
  }

  // Removes `count` bytes from the end (all of them when count exceeds the
  // size).
  void Shrink(uint32_t count) noexcept { size_ = count < size_ ? size_ - count : 0; }

private:
  void Reallocate(uint32_t capacity) {
    void* block = std::realloc(data_, capacity);
    if (block == nullptr) throw std::bad_alloc();
    data_ = static_cast<uint8_t*>(block);
    capacity_ = capacity;
  }

  uint8_t* data_ = nullptr;
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
};

}  // namespace ka::tav
