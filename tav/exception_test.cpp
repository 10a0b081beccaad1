/*
 * Throws exception classes through KA_THROW and checks what a handler sees: dynamic type, text,
 * error code and place of the throw. A table drives the first test, each case pairing a thrower
 * with the values expected of it. The other tests cover a default-built object, handlers for base
 * classes, and copies that must outlive their source.
 */
#include "tav/exception.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>

namespace ka::tav::exception {
namespace {

// The throw happens inside throwIt because KA_THROW has to expand in this file for the File()
// check to hold.
struct Case {
  std::function<void()> throwIt;
  std::type_index type;
  const char* what;
  uint32_t errorCode;
};

// Builds the case for a class thrown without a detail text. E gives both the thrown object and the
// expected type, so the two cannot disagree.
template <typename E>
Case Fixed(const char* what, uint32_t errorCode) {
  return {[] { KA_THROW(E()); }, typeid(E), what, errorCode};
}

TEST(Exception, EachClassHasItsTextAndCode) {
  const Case cases[] = {
      Fixed<Exception>("unspecified exception", 0xFFFFFFFF),
      Fixed<OutOfRange>("Out of range", 0x8ABC7007),
      Fixed<BoundExceeded>("A request was made that would exceed the bounds", 0x8ABC7007),
      Fixed<InvalidArgument>("Invalid argument(s)", 0x8ABC700F),
      Fixed<ObjectAlreadyExists>("Object already exists", 0x8ABC7009),
      Fixed<NonexistentException>("The object does not exist", 0x8ABC700A),
      Fixed<FileAlreadyExists>("File already exists", 0x8ABC701B),
      Fixed<FileWriteFailed>("Write file operation failed", 0x8ABC7011),
      Fixed<FileReadFailed>("Read file operation failed", 0x8ABC7012),
      Fixed<NotImplemented>("Not implemented", 0x80004001),
      Fixed<DeserializationError>("Failed to deserialize", 0x8ABC7014),
      Fixed<BufferOverflow>("Buffer overflowed", 0x8ABC7017),
      Fixed<UnableToConvert>("Unable to convert.", 0x8ABC7034),
      Fixed<InvalidOperation>("Invalid operation", 0x8ABC700E),
      Fixed<BadGuidString>("Badly formatted Guid string.", 0x8ABC7032),
      Fixed<InvalidSequence>("Invalid UTF8 encoding sequence", 0x8ABC7030),
      Fixed<InvalidLocale>("Invalid locale", 0x8ABC7024),
      {[] { KA_THROW(OutOfRange2("String offset out of range")); }, typeid(OutOfRange2),
       "Out of range: String offset out of range", 0x8ABC7007},
      {[] { KA_THROW(BoundExceeded2("Resulting string too large")); }, typeid(BoundExceeded2),
       "A request was made that would exceed the bounds: Resulting string too large",
       0x8ABC7007},
      {[] { KA_THROW(InvalidArgument2("no such locale")); }, typeid(InvalidArgument2),
       "Invalid argument(s): no such locale", 0x8ABC700F},
      {[] { KA_THROW(AccessDenied("Access denied: /a/b")); }, typeid(AccessDenied),
       "Access denied: /a/b", 0x8ABC7019},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.throwIt();
      ADD_FAILURE() << "nothing thrown";
    } catch (const Exception& e) {
      // Catching by reference keeps the dynamic type, so an OutOfRange2 that arrived as a plain
      // OutOfRange would fail here.
      EXPECT_EQ(std::type_index(typeid(e)), c.type);
      EXPECT_STREQ(e.what(), c.what);
      // ErrorCode() is signed and these codes have the top bit set; the cast compares them as bit
      // patterns.
      EXPECT_EQ(static_cast<uint32_t>(e.ErrorCode()), c.errorCode);
      // KA_THROW records the place of the throw: this file.
      EXPECT_GT(e.Line(), 0);
      // A null here must end the test, since strstr below needs a valid string.
      ASSERT_NE(e.File(), nullptr);
      EXPECT_NE(std::strstr(e.File(), "exception_test.cpp"), nullptr) << e.File();
    }
  }
}

TEST(Exception, DefaultBuiltHasNoSourceLocation) {
  // With no detail given, the text is the class text alone, without a trailing colon.
  OutOfRange2 e;
  EXPECT_EQ(e.Line(), 0);
  EXPECT_EQ(e.File(), nullptr);
  EXPECT_STREQ(e.what(), "Out of range");
}

TEST(Exception, BaseHandlersCatchDerivedClasses) {
  try {
    KA_THROW(OutOfRange2("String offset out of range"));
  } catch (const OutOfRange& e) {
    EXPECT_EQ(static_cast<uint32_t>(e.ErrorCode()), 0x8ABC7007u);
    EXPECT_STREQ(e.what(), "Out of range: String offset out of range");
  }
  try {
    KA_THROW(InvalidArgument2("x"));
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Invalid argument(s): x");
  }
}

TEST(Exception, CopyOwnsItsOwnMessage) {
  // Held by pointer so that it can be destroyed before the copy is read; a copy that shared its
  // buffer would then dangle.
  auto original = std::make_unique<BoundExceeded2>("detail");
  original->SetSource(12, "file.cpp");
  BoundExceeded2 copy(*original);
  EXPECT_NE(copy.what(), original->what());  // a new buffer
  original.reset();
  EXPECT_STREQ(copy.what(), "A request was made that would exceed the bounds: detail");
  EXPECT_EQ(copy.Line(), 12);
  EXPECT_STREQ(copy.File(), "file.cpp");

  AccessDenied assigned;
  // The temporary dies at the end of this statement, so the text read next must belong to
  // assigned.
  assigned = AccessDenied("Access denied: /x");
  EXPECT_STREQ(assigned.what(), "Access denied: /x");
}

}  // namespace
}  // namespace ka::tav::exception
