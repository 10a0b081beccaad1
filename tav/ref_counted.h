// The reference-counting model of the library's objects.
//
// Every object that the library hands out implements an interface derived
// from RefCountedInterface<T> (AddRef, Release) and from IInterfaceLibrary,
// and is built as RefCountedImplementation<Interface, RefCountedThreadSafePolicy>:
//
//   IRefCounted <- RefCountedInterface<I> <- I -> IInterfaceLibrary
//                                            ^
//            RefCountedImplementation<I, RefCountedThreadSafePolicy>
//                                            v
//                      RefCountedThreadSafePolicy -> DLLAlloced
//
// Ownership: whoever receives an interface pointer owns one reference and
// gives it back with Release; the last Release destroys the object. The
// interfaces have no virtual destructor, and their destructors are
// protected, so an object can be destroyed by nothing but its last Release.
// Objects are allocated and freed by the library (DLLAlloced), whatever
// allocator the calling program uses.
//
// Thread-safety: AddRef and Release may be called from any thread at any
// time; the count is atomic, and the Release that reaches zero sees every
// write that the other threads made before their Release.
//
// The classes are inline or templates: a program compiled against the public
// header uses them without linking anything but the shared object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

#include "tav/export.h"
#include "tav/osdep/atomic_counter.h"

namespace ka::tav {

class KA_EXPORT IRefCounted {
public:
  // Adds one reference; returns the new count.
  virtual int32_t AddRef() = 0;
  // Gives back one reference, destroying the object when the count reaches
  // 0; returns the new count. The object must not be used afterwards unless
  // the caller still holds a reference.
  virtual int32_t Release() = 0;

protected:
  ~IRefCounted() = default;
};

// Gives each interface a counting base of its own type.
template <typename T>
class KA_EXPORT RefCountedInterface : public IRefCounted {
protected:
  ~RefCountedInterface() = default;
};

class KA_EXPORT IInterfaceLibrary {
public:
  // Every object of this library answers null.
  virtual void* GetInterfaceLibrary() = 0;

protected:
  ~IInterfaceLibrary() = default;
};

// Class-specific allocation with malloc and free, so that objects are created
// and destroyed inside the library. A failed allocation throws
// std::bad_alloc.
class DLLAlloced {
public:
  // Neither is inlined: GCC would otherwise see malloc() or free() meet a
  // new-expression and, in size-optimised builds, report a mismatch that is
  // none.
  __attribute__((noinline)) static void* operator new(std::size_t size) {
    if (void* memory = std::malloc(size)) return memory;
    throw std::bad_alloc();
  }
  __attribute__((noinline)) static void operator delete(void* memory) noexcept { std::free(memory); }
};

// Holds the reference count; its virtual destructor is the one through which
// the last Release destroys the whole object. Default visibility because it
// is a template argument of RefCountedImplementation, whose type information
// is exported (its own is not).
class KA_EXPORT RefCountedThreadSafePolicy : public DLLAlloced {
public:
  virtual ~RefCountedThreadSafePolicy() = default;
  RefCountedThreadSafePolicy(const RefCountedThreadSafePolicy&) = delete;
  RefCountedThreadSafePolicy& operator=(const RefCountedThreadSafePolicy&) = delete;

protected:
  RefCountedThreadSafePolicy() = default;

  int32_t AddReference() noexcept { return count_.Increment(); }
  // Destroys the object when the count reaches 0.
  int32_t ReleaseReference() noexcept {
    int32_t count = count_.Decrement();
    if (count == 0) delete this;
    return count;
  }

private:
  osdep::AtomicCounter count_{0};
};

// Implements the counting operations of interface T with Policy's count.
// A new object starts with count 0; the first RefCountedPtr to it (or an
// explicit AddRef) takes the first reference.
template <typename T, typename Policy>
class KA_EXPORT RefCountedImplementation : public T, public Policy {
public:
  int32_t AddRef() override { return this->AddReference(); }
  int32_t Release() override { return this->ReleaseReference(); }
  ~RefCountedImplementation() override = default;

protected:
  RefCountedImplementation() = default;
};

// A smart pointer that holds one reference to a T; one pointer wide.
// Copying adds a reference, destruction releases it, assignment adds a
// reference to the new pointer before releasing the old one (so assigning a
// pointer to itself is safe). Moving transfers the reference.
template <typename T>
class RefCountedPtr {
public:
  RefCountedPtr() noexcept = default;
  RefCountedPtr(std::nullptr_t) noexcept {}
  // Adds a reference to a non-null pointer.
  RefCountedPtr(T* pointer) : pointer_(pointer) { AddRefIfSet(pointer_); }
  RefCountedPtr(const RefCountedPtr& other) : RefCountedPtr(other.pointer_) {}
  RefCountedPtr(RefCountedPtr&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
  template <typename U>
  RefCountedPtr(const RefCountedPtr<U>& other) : RefCountedPtr(other.Get()) {}

  ~RefCountedPtr() { ReleaseIfSet(pointer_); }

  RefCountedPtr& operator=(const RefCountedPtr& other) { return *this = other.pointer_; }
  RefCountedPtr& operator=(RefCountedPtr&& other) noexcept {
    if (this != &other) ReleaseIfSet(std::exchange(pointer_, std::exchange(other.pointer_, nullptr)));
    return *this;
  }
  RefCountedPtr& operator=(T* pointer) {
    AddRefIfSet(pointer);
    ReleaseIfSet(std::exchange(pointer_, pointer));
    return *this;
  }
  RefCountedPtr& operator=(std::nullptr_t) {
    ReleaseIfSet(std::exchange(pointer_, nullptr));
    return *this;
  }

  T* Get() const noexcept { return pointer_; }
  T* operator->() const noexcept { return pointer_; }
  T& operator*() const noexcept { return *pointer_; }
  explicit operator bool() const noexcept { return pointer_ != nullptr; }

  // Hands the reference to the caller, leaving this pointer null.
  T* Detach() noexcept { return std::exchange(pointer_, nullptr); }

  friend bool operator==(const RefCountedPtr& a, const RefCountedPtr& b) noexcept {
    return a.pointer_ == b.pointer_;
  }
  friend bool operator!=(const RefCountedPtr& a, const RefCountedPtr& b) noexcept {
    return a.pointer_ != b.pointer_;
  }
  // Comparing with a plain pointer must not build a temporary RefCountedPtr:
  // its Release could destroy an object that nobody has counted yet.
  friend bool operator==(const RefCountedPtr& a, const T* b) noexcept { return a.pointer_ == b; }
  friend bool operator==(const T* a, const RefCountedPtr& b) noexcept { return a == b.pointer_; }
  friend bool operator!=(const RefCountedPtr& a, const T* b) noexcept { return a.pointer_ != b; }
  friend bool operator!=(const T* a, const RefCountedPtr& b) noexcept { return a != b.pointer_; }
  friend bool operator==(const RefCountedPtr& a, std::nullptr_t) noexcept { return !a.pointer_; }
  friend bool operator!=(const RefCountedPtr& a, std::nullptr_t) noexcept { return a.pointer_ != nullptr; }

private:
  static void AddRefIfSet(T* pointer) {
    if (pointer) pointer->AddRef();
  }
  static void ReleaseIfSet(T* pointer) {
    if (pointer) pointer->Release();
  }

  T* pointer_ = nullptr;
};

}  // namespace ka::tav
