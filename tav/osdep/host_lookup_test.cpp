/*
 * Checks lookups of numeric addresses, the effect of the flags, the exception on failure and the
 * transfer of the list by a move.
 */
#include "tav/osdep/host_lookup.h"

#include <gtest/gtest.h>

#include <utility>

#include "tav/osdep/os_exception.h"

// Only numeric names are resolved here, so that no test depends on the
// machine's name service.
namespace ka::tav::osdep {
namespace {

TEST(HostLookup, NumericNamesGiveTheirAddress) {
  const HostLookup v4("127.0.0.1", HostLookup::kNoFlags);
  const std::vector<IPAddress> addresses = v4.Addresses();
  ASSERT_FALSE(addresses.empty());
  // The loop allows for more than one element, as long as each holds the same address.
  for (const IPAddress& address : addresses) EXPECT_STREQ(address.ToText().CStr(), "127.0.0.1");

  const HostLookup v6("::1", HostLookup::kUnused);
  ASSERT_FALSE(v6.Addresses().empty());
  EXPECT_STREQ(v6.Addresses().front().ToText().CStr(), "::1");
}

TEST(HostLookup, CanonicalNamesOnlyWhenAsked) {
  // For a numeric host the canonical name is the address text itself.
  const HostLookup asked("127.0.0.1", HostLookup::kUnused | HostLookup::kCanonicalName);
  const std::vector<NarrowString> names = asked.CanonicalNames();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_STREQ(names[0].CStr(), "127.0.0.1");

  const HostLookup plain("127.0.0.1", HostLookup::kNoFlags);
  const std::vector<NarrowString> none = plain.CanonicalNames();
  ASSERT_EQ(none.size(), 1u);  // the first element's name, empty
  EXPECT_TRUE(none[0].IsEmpty());
}

TEST(HostLookup, FailuresThrowNotResolved) {
  // With both name and service null, getaddrinfo has nothing to look up and reports an error. The
  // cast picks the const char* constructor.
  EXPECT_THROW(HostLookup(static_cast<const char*>(nullptr), HostLookup::kNoFlags), NotResolvedException);
  // An IPv6 address cannot be found among IPv4 results.
  try {
    // The temporary is discarded; FAIL is reached only if the constructor returns.
    HostLookup("::1", HostLookup::kIPv4Only);
    FAIL();
  } catch (const exception::Exception& e) {
    EXPECT_STREQ(e.what(), "Not able to resolve the network name or address");
    EXPECT_EQ(e.ErrorCode(), -1);
  }
}

TEST(HostLookup, MovedResultOwnsTheList) {
  HostLookup first("127.0.0.1", HostLookup::kNoFlags);
  HostLookup second(std::move(first));
  // The list went to second, so first walks a null list. Assigning back shows that a moved-from
  // object can be used again.
  EXPECT_TRUE(first.Addresses().empty());
  EXPECT_FALSE(second.Addresses().empty());
  first = std::move(second);
  EXPECT_FALSE(first.Addresses().empty());
}

}  // namespace
}  // namespace ka::tav::osdep
