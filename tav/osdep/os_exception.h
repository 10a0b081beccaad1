// Exceptions of the operating-system layer.
//
// OSException carries the system's error text and error number; PosixError
// is the one thrown for a failing C library call, with errno (or the number
// the call returned) and its strerror text. Like the rest of the hierarchy
// (tav/exception.h) they are wholly inline, their run-time type information
// is exported, and their virtual functions keep the order destructor,
// what(), ErrorCode(), OSErrorCode().
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "tav/exception.h"
#include "tav/export.h"

namespace ka::tav::osdep {

class KA_EXPORT NotResolvedException : public exception::Exception {
public:
  const char* what() const noexcept override {
    return "Not able to resolve the network name or address";
  }
};

class KA_EXPORT OSException : public exception::Exception {
public:
  OSException() : message_("Unknown error"), errorNumber_(0) {}
  OSException(const NarrowString& message, int32_t errorNumber)
      : message_(message), errorNumber_(errorNumber) {}

  const char* what() const noexcept override { return message_.CStr(); }
  int32_t ErrorCode() const noexcept override { return kErrorCode; }
  virtual int32_t OSErrorCode() const noexcept { return errorNumber_; }

protected:
  static constexpr int32_t kErrorCode = 42;

private:
  NarrowString message_;
  int32_t errorNumber_;
};

class KA_EXPORT PosixError : public OSException {
public:
  // errno is read before anything else can change it.
  PosixError() : PosixError(errno) {}
  explicit PosixError(int32_t errorNumber)
      : OSException(NarrowString(std::strerror(errorNumber)), errorNumber) {}
  PosixError(const NarrowString& message, int32_t errorNumber)
      : OSException(message, errorNumber) {}

  // 0 for no error, 7 for ENOENT, OSException's code for everything else.
  int32_t ErrorCode() const noexcept override {
    switch (OSErrorCode()) {
      case 0: return 0;
      case ENOENT: return 7;
      default: return kErrorCode;
    }
  }
};

}  // namespace ka::tav::osdep
