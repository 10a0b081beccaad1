// The foundation's exception hierarchy, rooted in exception::Exception.
//
// Every failure that a caller of the foundation is expected to handle is
// thrown as one of these classes; running out of memory is std::bad_alloc.
// Each class has a fixed what() text (or a message built when it is thrown)
// and an ErrorCode() that identifies the class. Throw them with KA_THROW,
// which records the source line and file of the throw:
//
//   KA_THROW(exception::OutOfRange2("String offset out of range"));
//
// The classes are defined wholly inline, and their run-time type
// information is exported from the shared object, so that a separately
// compiled caller can catch them by class. Their virtual functions keep the
// order destructor, what(), ErrorCode() (OSException adds OSErrorCode()).
// Exception objects are plain values, used by one thread at a time.
//
// ka::tav::osdep::OSException, PosixError and NotResolvedException are in
// tav/osdep/os_exception.h.
#pragma once

#include <cstdint>
#include <exception>

#include "tav/export.h"
#include "tav/string_core.h"

namespace ka::tav::exception {

class KA_EXPORT Exception : public std::exception {
public:
  Exception() noexcept = default;
  Exception(const Exception&) noexcept = default;
  Exception& operator=(const Exception&) noexcept = default;
  ~Exception() override = default;

  const char* what() const noexcept override { return "unspecified exception"; }
  virtual int32_t ErrorCode() const noexcept { return -1; }

  // Where the exception was thrown: 0 and null when not recorded.
  int32_t Line() const noexcept { return line_; }
  const char* File() const noexcept { return file_; }
  void SetSource(int32_t line, const char* file) noexcept {
    line_ = line;
    file_ = file;
  }

private:
  int32_t line_ = 0;
  const char* file_ = nullptr;
};

// A class with a fixed what() text and its own ErrorCode().
#define KA_FIXED_TEXT_EXCEPTION(Name, text, code)                              \
  class KA_EXPORT Name : public Exception {                                    \
  public:                                                                      \
    const char* what() const noexcept override { return text; }                \
    int32_t ErrorCode() const noexcept override {                              \
      return static_cast<int32_t>(code);                                       \
    }                                                                          \
  }

KA_FIXED_TEXT_EXCEPTION(OutOfRange, "Out of range", 0x8ABC7007u);
KA_FIXED_TEXT_EXCEPTION(BoundExceeded, "A request was made that would exceed the bounds", 0x8ABC7007u);
KA_FIXED_TEXT_EXCEPTION(InvalidArgument, "Invalid argument(s)", 0x8ABC700Fu);
KA_FIXED_TEXT_EXCEPTION(ObjectAlreadyExists, "Object already exists", 0x8ABC7009u);
KA_FIXED_TEXT_EXCEPTION(NonexistentException, "The object does not exist", 0x8ABC700Au);
KA_FIXED_TEXT_EXCEPTION(FileAlreadyExists, "File already exists", 0x8ABC701Bu);
KA_FIXED_TEXT_EXCEPTION(FileWriteFailed, "Write file operation failed", 0x8ABC7011u);
KA_FIXED_TEXT_EXCEPTION(FileReadFailed, "Read file operation failed", 0x8ABC7012u);
KA_FIXED_TEXT_EXCEPTION(NotImplemented, "Not implemented", 0x80004001u);
KA_FIXED_TEXT_EXCEPTION(DeserializationError, "Failed to deserialize", 0x8ABC7014u);
KA_FIXED_TEXT_EXCEPTION(BufferOverflow, "Buffer overflowed", 0x8ABC7017u);
KA_FIXED_TEXT_EXCEPTION(UnableToConvert, "Unable to convert.", 0x8ABC7034u);
KA_FIXED_TEXT_EXCEPTION(InvalidOperation, "Invalid operation", 0x8ABC700Eu);
KA_FIXED_TEXT_EXCEPTION(BadGuidString, "Badly formatted Guid string.", 0x8ABC7032u);
KA_FIXED_TEXT_EXCEPTION(InvalidSequence, "Invalid UTF8 encoding sequence", 0x8ABC7030u);
KA_FIXED_TEXT_EXCEPTION(InvalidLocale, "Invalid locale", 0x8ABC7024u);

#undef KA_FIXED_TEXT_EXCEPTION

// A class derived from Base whose what() is "<prefix>: <detail>". The
// default constructor, without a detail, gives Base's own text. ErrorCode()
// is Base's.
#define KA_DETAILED_EXCEPTION(Name, Base, prefix)                              \
  class KA_EXPORT Name : public Base {                                         \
  public:                                                                      \
    Name() : message_(Base().what()) {}                                        \
    explicit Name(const NarrowString& detail)                                  \
        : message_(NarrowString(prefix) + detail) {}                           \
    const char* what() const noexcept override { return message_.CStr(); }    \
                                                                               \
  private:                                                                     \
    NarrowString message_;                                                     \
  }

KA_DETAILED_EXCEPTION(OutOfRange2, OutOfRange, "Out of range: ");
KA_DETAILED_EXCEPTION(BoundExceeded2, BoundExceeded, "A request was made that would exceed the bounds: ");
KA_DETAILED_EXCEPTION(InvalidArgument2, InvalidArgument, "Invalid argument(s): ");

#undef KA_DETAILED_EXCEPTION

// Carries its whole message; every thrower passes "Access denied: " followed
// by the path.
class KA_EXPORT AccessDenied : public Exception {
public:
  AccessDenied() : message_("Access denied") {}
  explicit AccessDenied(const NarrowString& message) : message_(message) {}
  const char* what() const noexcept override { return message_.CStr(); }
  int32_t ErrorCode() const noexcept override { return static_cast<int32_t>(0x8ABC7019u); }

private:
  NarrowString message_;
};

// Records where `thrown` comes from and throws it; use KA_THROW.
template <typename ExceptionClass>
[[noreturn]] void ThrowAt(int32_t line, const char* file, ExceptionClass thrown) {
  thrown.SetSource(line, file);
  throw thrown;
}

}  // namespace ka::tav::exception

#define KA_THROW(...) ::ka::tav::exception::ThrowAt(__LINE__, __FILE__, __VA_ARGS__)

// The string members throw the classes above, so they are defined after them.
#include "tav/string_members.h"
