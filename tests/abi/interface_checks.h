// The checks of the binary-interface tests: what a separately compiled
// caller relies on, seen through nothing but the public header.
//
// Each check prints what failed; Failures() counts them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <typeinfo>
#include <utility>

#include "store/kacredbox.h"

namespace ka::abi_test {

using tav::RefCountedPtr;
using credbox::ICertificateInfo;
using credbox::ICertificateParty;
using credbox::ICertificateRepository;
using RepositoryPtr = RefCountedPtr<ICertificateRepository>;
using EntryPoint = RepositoryPtr* (*)(RepositoryPtr*);

inline int& Failures() {
  static int failures = 0;
  return failures;
}

#define ABI_CHECK(condition)                                                      \
  do {                                                                            \
    if (!(condition)) {                                                           \
      std::printf("%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      ++::ka::abi_test::Failures();                                               \
    }                                                                             \
  } while (0)

// ---- Slot order -----------------------------------------------------------

// Where a virtual function sits: its virtual-table slot and the offset of
// the base subobject whose table holds it.
struct Slot {
  long index;
  long adjustment;
};

// Decodes an Itanium C++ ABI pointer to a virtual member function: {ptr,
// adj}. Generic form: ptr = 1 + byte offset in the table. ARM form (32 and
// 64 bit): ptr = byte offset, adj = 2 * adjustment + 1.
template <typename MemberPointer>
Slot Decode(MemberPointer member) {
  static_assert(sizeof(MemberPointer) == 2 * sizeof(void*), "Itanium member-function pointer");
  struct {
    uintptr_t ptr;
    ptrdiff_t adj;
  } raw;
  std::memcpy(&raw, &member, sizeof raw);
#if defined(__arm__) || defined(__aarch64__)
  if ((raw.adj & 1) == 0) return {-1, 0};
  return {static_cast<long>(raw.ptr / sizeof(void*)), static_cast<long>(raw.adj >> 1)};
#else
  if ((raw.ptr & 1) == 0) return {-1, 0};
  return {static_cast<long>((raw.ptr - 1) / sizeof(void*)), static_cast<long>(raw.adj)};
#endif
}

// The slot of a member function as seen through interface I (inherited
// functions are converted to I's member pointers first).
template <typename I>
struct SlotIn {
  template <typename R, typename Base, typename... A>
  static Slot Of(R (Base::*member)(A...)) {
    R (I::*converted)(A...) = member;
    return Decode(converted);
  }
  template <typename R, typename Base, typename... A>
  static Slot Of(R (Base::*member)(A...) const) {
    R (I::*converted)(A...) const = member;
    return Decode(converted);
  }
};

inline void CheckSlot(const char* name, Slot slot, long index, long adjustment = 0) {
  if (slot.index != index || slot.adjustment != adjustment) {
    std::printf("%s: slot %ld at offset %ld, expected slot %ld at offset %ld\n", name, slot.index,
                slot.adjustment, index, adjustment);
    ++Failures();
  }
}

#define ABI_SLOT(Interface, Operation, index) \
  CheckSlot(#Interface "::" #Operation, SlotIn<Interface>::Of(&Interface::Operation), index)

// The binding order of the three interfaces; GetInterfaceLibrary is the one
// slot of the second table, one pointer into the object.
inline void CheckSlotOrder() {
  const long second = static_cast<long>(sizeof(void*));
  ABI_SLOT(ICertificateRepository, AddRef, 0);
  ABI_SLOT(ICertificateRepository, Release, 1);
  ABI_SLOT(ICertificateRepository, Lock, 2);
  ABI_SLOT(ICertificateRepository, Unlock, 3);
  ABI_SLOT(ICertificateRepository, AddTrustedCertificate, 4);
  ABI_SLOT(ICertificateRepository, AddClientCertificate, 5);
  ABI_SLOT(ICertificateRepository, RemoveCertificate, 6);
  ABI_SLOT(ICertificateRepository, CertificatesBegin, 7);
  ABI_SLOT(ICertificateRepository, CertificatesEnd, 8);
  ABI_SLOT(ICertificateRepository, FindCertificate, 9);
  ABI_SLOT(ICertificateRepository, GetTrustedDirectory, 10);
  ABI_SLOT(ICertificateRepository, GetClientDirectory, 11);
  ABI_SLOT(ICertificateRepository, GetPacDirectory, 12);
  CheckSlot("ICertificateRepository::GetInterfaceLibrary",
            SlotIn<ICertificateRepository>::Of(&ICertificateRepository::GetInterfaceLibrary), 0, second);

  ABI_SLOT(ICertificateInfo, AddRef, 0);
  ABI_SLOT(ICertificateInfo, Release, 1);
  ABI_SLOT(ICertificateInfo, LoadFromStore, 2);
  ABI_SLOT(ICertificateInfo, LoadForImport, 3);
  ABI_SLOT(ICertificateInfo, GetId, 4);
  ABI_SLOT(ICertificateInfo, GetType, 5);
  ABI_SLOT(ICertificateInfo, GetCertificateFormat, 6);
  ABI_SLOT(ICertificateInfo, GetKeyFormat, 7);
  ABI_SLOT(ICertificateInfo, GetCertificatePath, 8);
  ABI_SLOT(ICertificateInfo, GetKeyPath, 9);
  ABI_SLOT(ICertificateInfo, GetPasswordPath, 10);
  ABI_SLOT(ICertificateInfo, GetPassword, 11);
  ABI_SLOT(ICertificateInfo, GetValidFrom, 12);
  ABI_SLOT(ICertificateInfo, GetValidTo, 13);
  ABI_SLOT(ICertificateInfo, GetVersion, 14);
  ABI_SLOT(ICertificateInfo, GetSerialNumber, 15);
  ABI_SLOT(ICertificateInfo, GetSignatureType, 16);
  ABI_SLOT(ICertificateInfo, GetIssuer, 17);
  ABI_SLOT(ICertificateInfo, GetSubject, 18);
  ABI_SLOT(ICertificateInfo, GetSubjectNameHash, 19);
  CheckSlot("ICertificateInfo::GetInterfaceLibrary",
            SlotIn<ICertificateInfo>::Of(&ICertificateInfo::GetInterfaceLibrary), 0, second);

  ABI_SLOT(ICertificateParty, AddRef, 0);
  ABI_SLOT(ICertificateParty, Release, 1);
  ABI_SLOT(ICertificateParty, SetFromName, 2);
  ABI_SLOT(ICertificateParty, GetCommonName, 3);
  ABI_SLOT(ICertificateParty, GetCountry, 4);
  ABI_SLOT(ICertificateParty, GetStateOrProvince, 5);
  ABI_SLOT(ICertificateParty, GetLocality, 6);
  ABI_SLOT(ICertificateParty, GetOrganization, 7);
  ABI_SLOT(ICertificateParty, GetOrganizationalUnit, 8);
  CheckSlot("ICertificateParty::GetInterfaceLibrary",
            SlotIn<ICertificateParty>::Of(&ICertificateParty::GetInterfaceLibrary), 0, second);
}

#undef ABI_SLOT

// ---- The entry point and the repository -----------------------------------

// Calls the entry point as a caller does: with storage that holds garbage.
inline RepositoryPtr Obtain(EntryPoint entry) {
  alignas(RepositoryPtr) unsigned char storage[sizeof(RepositoryPtr)];
  std::memset(storage, 0xA5, sizeof storage);
  auto* out = reinterpret_cast<RepositoryPtr*>(storage);
  RepositoryPtr* returned = entry(out);
  ABI_CHECK(returned == out);
  RepositoryPtr result(std::move(*returned));
  returned->~RepositoryPtr();
  return result;
}

// Obtains the repository and checks counting, identity, the run-time type
// information and the empty store. Holds no reference when it returns;
// the library still holds its own.
inline void CheckRepository(EntryPoint entry) {
  static_assert(sizeof(RepositoryPtr) == sizeof(void*), "RefCountedPtr is one pointer wide");

  RepositoryPtr first = Obtain(entry);
  ABI_CHECK(first);
  if (!first) return;
  ABI_CHECK(first->AddRef() == 3);  // the caller's, the library's and this one
  ABI_CHECK(first->Release() == 2);

  RepositoryPtr second = Obtain(entry);
  ABI_CHECK(second.Get() == first.Get());

  ABI_CHECK(first->GetInterfaceLibrary() == nullptr);
  auto* library = dynamic_cast<tav::IInterfaceLibrary*>(first.Get());
  ABI_CHECK(reinterpret_cast<char*>(library) == reinterpret_cast<char*>(first.Get()) + sizeof(void*));
  ABI_CHECK(library != nullptr && library->GetInterfaceLibrary() == nullptr);

  ICertificateRepository& object = *first;
  ABI_CHECK(std::strcmp(typeid(object).name(), "N2ka7credbox22tCertificateRepositoryE") == 0);
  using Implementation =
      tav::RefCountedImplementation<ICertificateRepository, tav::RefCountedThreadSafePolicy>;
  ABI_CHECK(dynamic_cast<Implementation*>(first.Get()) != nullptr);

  // A fresh store is empty; the strings and the Guid work on this side.
  ABI_CHECK(first->CertificatesBegin() == first->CertificatesEnd());
  ABI_CHECK(!first->FindCertificate(tav::Guid()));
  tav::NarrowString trusted = first->GetTrustedDirectory();
  ABI_CHECK(trusted.Length() == std::strlen(trusted.CStr()));

  // Every caller reference given back: the library's keeps the object.
  ICertificateRepository* raw = first.Detach();
  second = nullptr;
  ABI_CHECK(raw->Release() == 1);
  ABI_CHECK(raw->AddRef() == 2);  // still alive (the sanitizers would see a freed object)
  ABI_CHECK(raw->Release() == 1);

  RepositoryPtr again = Obtain(entry);
  ABI_CHECK(again.Get() == raw);
  ABI_CHECK(again->AddRef() == 3);
  ABI_CHECK(again->Release() == 2);
}

inline int Report(const char* test) {
  if (Failures() == 0) {
    std::printf("%s: all checks passed\n", test);
    return 0;
  }
  std::printf("%s: %d checks failed\n", test, Failures());
  return 1;
}

}  // namespace ka::abi_test
