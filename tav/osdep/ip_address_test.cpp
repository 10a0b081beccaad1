#include "tav/osdep/ip_address.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <sys/un.h>

#include "tav/exception.h"

namespace ka::tav::osdep {
namespace {

IPAddress Parse(const std::string& text) { return IPAddress::FromText(text.data(), text.size()); }

// The address bytes as inet_pton gives them.
std::string Expected(int family, const char* text) {
  unsigned char bytes[16] = {};
  EXPECT_EQ(inet_pton(family, text, bytes), 1) << text;
  return std::string(reinterpret_cast<char*>(bytes), 16);
}

std::string BytesOf(const IPAddress& address) {
  return std::string(reinterpret_cast<const char*>(address.Bytes()), 16);
}

TEST(IPAddressText, ValidIPv4) {
  struct Case {
    const char* text;
    const char* canonical;
  } cases[] = {
      {"0.0.0.0", "0.0.0.0"},
      {"127.0.0.1", "127.0.0.1"},
      {"255.255.255.255", "255.255.255.255"},
      {"192.168.001.010", "192.168.1.10"},  // decimal, leading zeros allowed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const IPAddress address = Parse(c.text);
    EXPECT_EQ(address.GetKind(), IPAddress::kIPv4);
    EXPECT_EQ(BytesOf(address), Expected(AF_INET, c.canonical));
    EXPECT_EQ(address.Scope(), 0u);
    EXPECT_STREQ(address.ToText().CStr(), c.canonical);
  }
}

TEST(IPAddressText, ValidIPv6) {
  const uint32_t loopbackIndex = if_nametoindex("lo");
  struct Case {
    const char* text;
    const char* address;  // for inet_pton
    uint32_t scope;
    const char* canonical;
  } cases[] = {
      {"::", "::", 0, "::"},
      {"::1", "::1", 0, "::1"},
      {"1::", "1::", 0, "1::"},
      {"fe80::1", "fe80::1", 0, "fe80::1"},
      {"FE80::ABCD", "fe80::abcd", 0, "fe80::abcd"},
      {"2001:0db8:0000:0000:0000:ff00:0042:8329", "2001:db8::ff00:42:8329", 0, "2001:db8::ff00:42:8329"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", 0, "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", 0, "1:2:3:4:5:6:7:0"},  // "::" for one group
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8", 0, "0:2:3:4:5:6:7:8"},
      {"1:0:0:1:0:0:0:1", "1:0:0:1::1", 0, "1:0:0:1::1"},            // the longest run
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4", 0, "1::2:0:0:3:4"},        // the first of equals
      {"::ffff:192.0.2.128", "::ffff:192.0.2.128", 0, "::ffff:c000:280"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 0, "1:2:3:4:5:6:102:304"},
      {"::1.2.3.4", "::102:304", 0, "::102:304"},
      {"fe80::1%1", "fe80::1", 1, "fe80::1%1"},
      {"fe80::1%4294967295", "fe80::1", 4294967295u, "fe80::1%4294967295"},
      {"1::%7", "1::", 7, "1::%7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const IPAddress address = Parse(c.text);
    EXPECT_EQ(address.GetKind(), IPAddress::kIPv6);
    EXPECT_EQ(BytesOf(address), Expected(AF_INET6, c.address));
    EXPECT_EQ(address.Scope(), c.scope);
    EXPECT_STREQ(address.ToText().CStr(), c.canonical);
    const IPAddress again = IPAddress::FromText(address.ToText());
    EXPECT_EQ(again, address);
    EXPECT_EQ(again.Scope(), address.Scope());
  }
  if (loopbackIndex != 0) {
    const IPAddress named = Parse("fe80::1%lo");
    EXPECT_EQ(named.Scope(), loopbackIndex);
  }
}

TEST(IPAddressText, EmptyTextIsCleared) {
  const IPAddress address = Parse("");
  EXPECT_TRUE(address.IsEmpty());
  EXPECT_EQ(BytesOf(address), std::string(16, '\0'));
  EXPECT_EQ(address.Scope(), 0u);
  EXPECT_STREQ(address.ToText().CStr(), "");
}

TEST(IPAddressText, InvalidForms) {
  const char* cases[] = {
      // IPv4
      "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.-4", "-1.2.3.4", "+1.2.3.4", "1..2.3", "1.2.3.",
      ".1.2.3", " 1.2.3.4", "1.2.3.4 ", "a.b.c.d", "0x1.2.3.4", "1.2.3.4%1", "1234", "localhost",
      "1.2.3.99999999999",
      // IPv6
      ":", ":::", "1:::2", "1::2::3", ":1::", "1:", "::1:", "1:2", "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8::", "::1:2:3:4:5:6:7:8", "12345::", "g::", "::0x1",
      "::+1", "::-1", "::1.2.3", "::1.2.3.256", "1.2.3.4::", "::1.2.3.4:5", "1:2:3:4:5:6:7:1.2.3.4",
      ":: 1", "::1 ",
      // scopes
      "fe80::1%", "fe80::1%nosuchif0", "fe80::1%4294967296", "fe80::1%-1", "fe80::1%+1", "%1",
      "fe80::1%1%2",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_THROW(Parse(text), exception::InvalidArgument);
  }
  // A 0 byte cannot hide a tail from the parser.
  EXPECT_THROW(Parse(std::string("::1\0garbage", 11)), exception::InvalidArgument);
  EXPECT_THROW(Parse(std::string("fe80::1%lo\0x", 12)), exception::InvalidArgument);
  try {
    Parse("1.2.3");
    FAIL();
  } catch (const exception::Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid argument(s)");
  }
}

TEST(IPAddressConversions, FromSocketAddress) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  ASSERT_EQ(inet_pton(AF_INET, "10.1.2.3", &in.sin_addr), 1);
  const IPAddress v4 = IPAddress::FromSocketAddress(reinterpret_cast<sockaddr*>(&in), 16);
  EXPECT_STREQ(v4.ToText().CStr(), "10.1.2.3");
  EXPECT_THROW(IPAddress::FromSocketAddress(reinterpret_cast<sockaddr*>(&in), 15),
               exception::InvalidArgument);

  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_scope_id = 3;
  ASSERT_EQ(inet_pton(AF_INET6, "fe80::5", &in6.sin6_addr), 1);
  const IPAddress v6 = IPAddress::FromSocketAddress(reinterpret_cast<sockaddr*>(&in6), 28);
  EXPECT_STREQ(v6.ToText().CStr(), "fe80::5%3");
  EXPECT_THROW(IPAddress::FromSocketAddress(reinterpret_cast<sockaddr*>(&in6), 27),
               exception::InvalidArgument);

  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  EXPECT_TRUE(IPAddress::FromSocketAddress(&unspecified, sizeof unspecified).IsEmpty());
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  EXPECT_THROW(IPAddress::FromSocketAddress(reinterpret_cast<sockaddr*>(&local), sizeof local),
               exception::InvalidArgument);
  EXPECT_THROW(IPAddress::FromSocketAddress(nullptr, 16), exception::InvalidArgument);
  EXPECT_THROW(IPAddress::FromSocketAddress(&unspecified, 1), exception::InvalidArgument);
}

TEST(IPAddressConversions, FromBytes) {
  const uint8_t bytes[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_STREQ(IPAddress::FromBytes(bytes, 4, IPAddress::kIPv4).ToText().CStr(), "32.1.13.184");
  EXPECT_STREQ(IPAddress::FromBytes(bytes, 16, IPAddress::kIPv6).ToText().CStr(), "2001:db8::1");
  EXPECT_THROW(IPAddress::FromBytes(bytes, 5, IPAddress::kIPv4), exception::InvalidArgument);
  EXPECT_THROW(IPAddress::FromBytes(bytes, 4, IPAddress::kIPv6), exception::InvalidArgument);
  EXPECT_THROW(IPAddress::FromBytes(bytes, 0, IPAddress::kNoAddress), exception::InvalidArgument);
  EXPECT_THROW(IPAddress::FromBytes(nullptr, 4, IPAddress::kIPv4), exception::InvalidArgument);
}

TEST(IPAddressTests, LoopbackUnspecifiedAndNumber) {
  struct Case {
    const char* text;
    bool loopback;
    bool unspecified;
  } cases[] = {
      {"127.0.0.1", true, false},       {"127.255.0.9", true, false}, {"128.0.0.1", false, false},
      {"0.0.0.0", false, true},         {"::1", true, false},         {"::2", false, false},
      {"::ffff:127.0.0.1", false, false}, {"::", false, true},        {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const IPAddress address = Parse(c.text);
    EXPECT_EQ(address.IsLoopback(), c.loopback);
    EXPECT_EQ(address.IsUnspecified(), c.unspecified);
  }
  EXPECT_EQ(Parse("127.0.0.1").AsIPv4Number(), 0x7F000001u);
  EXPECT_EQ(Parse("255.1.2.254").AsIPv4Number(), 0xFF0102FEu);
  EXPECT_THROW(Parse("::1").AsIPv4Number(), exception::InvalidOperation);
  EXPECT_THROW(Parse("").AsIPv4Number(), exception::InvalidOperation);
}

TEST(IPAddressTests, OrderByKindThenUnsignedBytesIgnoringScope) {
  EXPECT_LT(Parse(""), Parse("0.0.0.0"));
  EXPECT_LT(Parse("255.255.255.255"), Parse("::"));
  EXPECT_LT(Parse("127.255.255.255"), Parse("128.0.0.0"));
  EXPECT_LT(Parse("fe80::1"), Parse("fe80::2"));
  EXPECT_EQ(Parse("fe80::1%1"), Parse("fe80::1%2"));
  EXPECT_NE(Parse("1.2.3.4"), Parse("::102:304"));
  EXPECT_EQ(Parse(""), IPAddress());
}

}  // namespace
}  // namespace ka::tav::osdep
