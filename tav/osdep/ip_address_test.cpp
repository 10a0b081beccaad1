/*
 * Checks IPAddress from the outside, mostly through tables of text inputs with their expected
 * results. Parse turns a table's text into an address, and the results are compared with bytes
 * that Expected gets from inet_pton, with literal strings and numbers, or with records written out
 * by hand. The conversion and serialisation tests then send addresses out through ToSocketAddress
 * or Serialize and read them back. Because operator== leaves out the scope, tests that care about
 * it compare Scope() separately. The tests share no state and can run in any order, but the named
 * scope case depends on the machine having an interface "lo".
 */
#include "tav/osdep/ip_address.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <sys/un.h>
#include <vector>

#include "tav/exception.h"

namespace ka::tav::osdep {
namespace {

// Passes the length along with the pointer, so a zero byte inside the string reaches the parser
// instead of ending the text.
IPAddress Parse(const std::string& text) { return IPAddress::FromText(text.data(), text.size()); }

// The address bytes as inet_pton gives them.
std::string Expected(int family, const char* text) {
  // Zeroed because inet_pton writes only four bytes for AF_INET. The other twelve must be 0 to
  // match the layout of an IPv4 IPAddress.
  unsigned char bytes[16] = {};
  EXPECT_EQ(inet_pton(family, text, bytes), 1) << text;
  return std::string(reinterpret_cast<char*>(bytes), 16);
}

// Takes sixteen bytes whatever the kind. For IPv4 this also covers the twelve unused bytes, which
// operator== does not look at.
std::string BytesOf(const IPAddress& address) {
  return std::string(reinterpret_cast<const char*>(address.Bytes()), 16);
}

TEST(IPAddressText, ValidIPv4) {
  struct Case {
    const char* text;
    // Also serves as the input for inet_pton, which need not accept the leading zeros that
    // FromText allows. "001" and "010" must read as 1 and 10, not as octal 8 for the latter.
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
  // if_nametoindex gives 0 when there is no such interface, and the named scope check at the end
  // is then skipped.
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
    // Checked apart from the equality above, which would still hold if ToText dropped the scope.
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
  // The zero byte follows ten characters that could be a valid address on their own.
  // if_nametoindex reads only up to a zero byte, so the parser has to notice the tail itself.
  EXPECT_THROW(Parse(std::string("fe80::1%lo\0x", 12)), exception::InvalidArgument);
  // Catches the base class to pin the message as well as the type. FAIL is reached only if Parse
  // returns without throwing.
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
  // The lengths 16 here and 28 below are written out because they are the minimum the header
  // promises. Each is followed by a call one byte shorter that must be refused.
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
  // The full size of a sockaddr_un exceeds both minimum lengths, so the refusal must come from the
  // family and not from the length.
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  EXPECT_THROW(IPAddress::FromSocketAddress(reinterpret_cast<sockaddr*>(&local), sizeof local),
               exception::InvalidArgument);
  EXPECT_THROW(IPAddress::FromSocketAddress(nullptr, 16), exception::InvalidArgument);
  // One byte cannot hold the two-byte sa_family of Linux, so the family must not be read before
  // the length is checked.
  EXPECT_THROW(IPAddress::FromSocketAddress(&unspecified, 1), exception::InvalidArgument);
}

TEST(IPAddressConversions, FromBytes) {
  const uint8_t bytes[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_STREQ(IPAddress::FromBytes(bytes, 4, IPAddress::kIPv4).ToText().CStr(), "32.1.13.184");
  EXPECT_STREQ(IPAddress::FromBytes(bytes, 16, IPAddress::kIPv6).ToText().CStr(), "2001:db8::1");
  EXPECT_THROW(IPAddress::FromBytes(bytes, 5, IPAddress::kIPv4), exception::InvalidArgument);
  EXPECT_THROW(IPAddress::FromBytes(bytes, 4, IPAddress::kIPv6), exception::InvalidArgument);
  // A cleared address cannot be made this way even with a matching count of 0; it comes from
  // default construction, empty text or AF_UNSPEC.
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
  // Four different bytes show any swap, and a first byte above 127 shows any sign extension: ff 01
  // 02 fe gives 0xFF0102FE.
  EXPECT_EQ(Parse("255.1.2.254").AsIPv4Number(), 0xFF0102FEu);
  EXPECT_THROW(Parse("::1").AsIPv4Number(), exception::InvalidOperation);
  EXPECT_THROW(Parse("").AsIPv4Number(), exception::InvalidOperation);
}

TEST(IPAddressTests, LinkLocalMulticastBroadcastAndMapped) {
  struct Case {
    const char* text;
    bool linkLocal;
    bool multicast;
    bool broadcast;
    // Needs ten zero bytes and then ff ff. The near misses change one part each: fffe in place of
    // ffff, no ffff at all, or a non-zero first group.
    bool mapped;
  } cases[] = {
      {"169.254.0.0", true, false, false, false},      {"169.254.255.255", true, false, false, false},
      {"169.253.255.255", false, false, false, false}, {"169.255.0.1", false, false, false, false},
      {"224.0.0.0", false, true, false, false},        {"239.255.255.255", false, true, false, false},
      {"223.255.255.255", false, false, false, false}, {"240.0.0.1", false, false, false, false},
      {"255.255.255.255", false, false, true, false},  {"255.255.255.254", false, false, false, false},
      {"fe80::1", true, false, false, false},          {"febf:ffff::", true, false, false, false},
      {"fec0::1", false, false, false, false},         {"fe7f::1", false, false, false, false},
      {"ff00::", false, true, false, false},           {"ff02::1", false, true, true, false},
      {"ff02::2", false, true, false, false},          {"ff01::1", false, true, false, false},
      {"feff::", false, false, false, false},          {"::ffff:169.254.1.1", false, false, false, true},
      {"::ffff:0.0.0.0", false, false, false, true},   {"::fffe:1.2.3.4", false, false, false, false},
      {"::1.2.3.4", false, false, false, false},       {"1::ffff:1.2.3.4", false, false, false, false},
      {"", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const IPAddress address = Parse(c.text);
    EXPECT_EQ(address.IsLinkLocal(), c.linkLocal);
    EXPECT_EQ(address.IsMulticast(), c.multicast);
    EXPECT_EQ(address.IsBroadcast(), c.broadcast);
    EXPECT_EQ(address.IsIPv4Mapped(), c.mapped);
  }
}

TEST(IPAddressConversions, BetweenIPv4AndIPv6) {
  struct Case {
    const char* text;
    const char* v6;  // nullptr: InvalidOperation
    const char* v4;
  } cases[] = {
      {"10.1.2.3", "::ffff:10.1.2.3", "10.1.2.3"},
      {"0.0.0.0", "::ffff:0.0.0.0", "0.0.0.0"},
      {"::ffff:192.0.2.7", "::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8::1", "2001:db8::1", nullptr},
      {"::1.2.3.4", "::1.2.3.4", nullptr},  // the old IPv4-compatible form is no IPv4 address
      {"", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const IPAddress address = Parse(c.text);
    if (c.v6) {
      const IPAddress v6 = address.ToIPv6();
      EXPECT_EQ(v6.GetKind(), IPAddress::kIPv6);
      EXPECT_EQ(BytesOf(v6), Expected(AF_INET6, c.v6));
    } else {
      EXPECT_THROW(address.ToIPv6(), exception::InvalidOperation);
    }
    if (c.v4) {
      const IPAddress v4 = address.ToIPv4();
      EXPECT_EQ(v4.GetKind(), IPAddress::kIPv4);
      // Expected leaves the last twelve bytes 0, so this also fails if ToIPv4 keeps remains of the
      // sixteen-byte form behind the four address bytes.
      EXPECT_EQ(BytesOf(v4), Expected(AF_INET, c.v4));
    } else {
      EXPECT_THROW(address.ToIPv4(), exception::InvalidOperation);
    }
  }
  EXPECT_EQ(Parse("fe80::1%4").ToIPv6().Scope(), 4u);
}

TEST(IPAddressConversions, ToSocketAddressAndBack) {
  // Each text is already in the form ToText writes, so the last check in the loop can compare with
  // the input itself.
  for (const char* text : {"10.1.2.3", "255.255.255.255", "fe80::5%3", "2001:db8::1", "::", ""}) {
    SCOPED_TRACE(text);
    const IPAddress address = Parse(text);
    sockaddr_storage storage;
    // A non-zero fill exposes fields that ToSocketAddress leaves unset, which a zeroed buffer
    // would hide.
    std::memset(&storage, 0xA5, sizeof storage);
    const socklen_t length = address.ToSocketAddress(&storage);
    const IPAddress back = IPAddress::FromSocketAddress(reinterpret_cast<sockaddr*>(&storage), length);
    EXPECT_EQ(back, address);
    EXPECT_EQ(back.GetKind(), address.GetKind());
    EXPECT_EQ(back.Scope(), address.Scope());
    EXPECT_STREQ(back.ToText().CStr(), text);
  }

  // The structures as the C library's own calls fill them, ports 0.
  sockaddr_storage storage;
  std::memset(&storage, 0xA5, sizeof storage);
  // An assertion rather than an expectation, because the copy below makes sense only if a
  // sockaddr_in was written.
  ASSERT_EQ(Parse("192.0.2.1").ToSocketAddress(&storage), sizeof(sockaddr_in));
  sockaddr_in in;
  std::memcpy(&in, &storage, sizeof in);
  EXPECT_EQ(in.sin_family, AF_INET);
  EXPECT_EQ(in.sin_port, 0);
  // Both sides are in network byte order, so they compare without conversion.
  EXPECT_EQ(in.sin_addr.s_addr, inet_addr("192.0.2.1"));
  ASSERT_EQ(Parse("fe80::5%7").ToSocketAddress(&storage), sizeof(sockaddr_in6));
  sockaddr_in6 in6;
  std::memcpy(&in6, &storage, sizeof in6);
  EXPECT_EQ(in6.sin6_family, AF_INET6);
  EXPECT_EQ(in6.sin6_port, 0);
  EXPECT_EQ(in6.sin6_flowinfo, 0u);
  EXPECT_EQ(in6.sin6_scope_id, 7u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&in6.sin6_addr), 16), Expected(AF_INET6, "fe80::5"));
  EXPECT_THROW(Parse("1.2.3.4").ToSocketAddress(nullptr), exception::InvalidArgument);
}

TEST(IPAddressSerialization, RecordsRoundTrip) {
  // Record sizes follow from the kind: 1 byte when cleared, 1 + 4 = 5 for IPv4 and 1 + 16 + 4 = 21
  // for IPv6.
  struct Case {
    const char* text;
    std::vector<uint8_t> record;
  } cases[] = {
      {"", {0}},
      {"192.0.2.1", {1, 192, 0, 2, 1}},
      {"fe80::5%3", {2, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0}},
  };
  uint32_t scope = 3;
  // The scope starts at offset 17, after the kind and sixteen address bytes. It is copied in from
  // an integer because its byte order depends on the machine.
  std::memcpy(&cases[2].record[17], &scope, 4);  // machine byte order
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const IPAddress address = Parse(c.text);
    EXPECT_EQ(address.SerializedSize(), c.record.size());
    // A byte of room to spare shows any write past the record.
    std::vector<uint8_t> buffer(c.record.size() + 1, 0xEE);
    uint8_t* cursor = buffer.data();
    address.Serialize(cursor, buffer.data() + buffer.size());
    EXPECT_EQ(cursor, buffer.data() + c.record.size());
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.end() - 1), c.record);
    EXPECT_EQ(buffer.back(), 0xEE);

    // Starts as a different address, so that a Deserialize that changed nothing could not pass.
    IPAddress back = Parse("1.1.1.1");
    const uint8_t* in = buffer.data();
    // The limit takes in the spare byte, so the end of the record must come from its kind and not
    // from the end of the range.
    back.Deserialize(in, buffer.data() + buffer.size());
    EXPECT_EQ(in, buffer.data() + c.record.size());
    EXPECT_EQ(back, address);
    EXPECT_EQ(back.GetKind(), address.GetKind());
    EXPECT_EQ(back.Scope(), address.Scope());
  }
}

TEST(IPAddressSerialization, ShortRangesAndMalformedRecordsChangeNothing) {
  for (const char* text : {"", "192.0.2.1", "fe80::5%3"}) {
    SCOPED_TRACE(text);
    const IPAddress address = Parse(text);
    std::vector<uint8_t> record(address.SerializedSize());
    // Tries every length short of the full record. The cursor must not move even when some fields
    // would have fitted.
    for (size_t room = 0; room < record.size(); ++room) {
      SCOPED_TRACE(room);
      uint8_t* cursor = record.data();
      EXPECT_THROW(address.Serialize(cursor, record.data() + room), exception::BufferOverflow);
      EXPECT_EQ(cursor, record.data());
    }
    // An exact fit must succeed, and it fills the record that the next loop cuts short. With 17 of
    // 21 bytes, for example, the IPv6 address is complete but its scope is missing.
    uint8_t* cursor = record.data();
    address.Serialize(cursor, record.data() + record.size());
    for (size_t available = 0; available < record.size(); ++available) {
      SCOPED_TRACE(available);
      IPAddress kept = Parse("10.0.0.1");
      const uint8_t* in = record.data();
      EXPECT_THROW(kept.Deserialize(in, record.data() + available), exception::DeserializationError);
      EXPECT_EQ(in, record.data());
      EXPECT_EQ(kept, Parse("10.0.0.1"));
    }
  }
  for (uint8_t kind : {3, 0x81, 0xFF}) {
    // 21 bytes is the longest valid record, so only the unknown kind can cause the refusal.
    const uint8_t record[21] = {kind};
    IPAddress kept;
    const uint8_t* in = record;
    EXPECT_THROW(kept.Deserialize(in, record + sizeof record), exception::DeserializationError);
    EXPECT_EQ(in, record);
  }
  // Null for both cursor and limit is an empty range, which must end in the same exception as any
  // other lack of room.
  uint8_t* none = nullptr;
  EXPECT_THROW(Parse("1.2.3.4").Serialize(none, nullptr), exception::BufferOverflow);
  try {
    const uint8_t empty[1] = {};
    const uint8_t* in = empty;
    IPAddress().Deserialize(in, empty);
    FAIL();
  } catch (const exception::Exception& e) {
    EXPECT_STREQ(e.what(), "Failed to deserialize");
  }
}

TEST(IPAddressTests, OrderByKindThenUnsignedBytesIgnoringScope) {
  EXPECT_LT(Parse(""), Parse("0.0.0.0"));
  // The kind outranks the bytes: the highest IPv4 address still sorts before the lowest IPv6 one.
  EXPECT_LT(Parse("255.255.255.255"), Parse("::"));
  // As signed bytes 128 would be -128 and sort before 127.
  EXPECT_LT(Parse("127.255.255.255"), Parse("128.0.0.0"));
  EXPECT_LT(Parse("fe80::1"), Parse("fe80::2"));
  EXPECT_EQ(Parse("fe80::1%1"), Parse("fe80::1%2"));
  // Both hold the bytes 1, 2, 3, 4, one at the start and one at the end, but the kinds already
  // differ.
  EXPECT_NE(Parse("1.2.3.4"), Parse("::102:304"));
  EXPECT_EQ(Parse(""), IPAddress());
}

}  // namespace
}  // namespace ka::tav::osdep
