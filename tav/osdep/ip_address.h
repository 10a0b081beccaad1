// An IPv4 or IPv6 address as a plain value.
//
// Sixteen address bytes in network byte order (an IPv4 address uses the
// first four, the rest stay 0), an IPv6 scope (interface index, 0 otherwise)
// and a kind. A default-built (cleared) address has every field 0. Two
// addresses compare first by kind, then by their 4 or 16 address bytes as
// unsigned bytes; the scope takes no part.
//
// Errors: the conversions throw exception::InvalidArgument for input they
// cannot take, and exception::InvalidOperation for an address of a kind they
// do not apply to (AsIPv4Number of anything but IPv4, for example).
// Serialize throws exception::BufferOverflow when the range is too small,
// Deserialize exception::DeserializationError for a short or malformed
// record; both leave cursor and address as they were when they throw.
// Values are copied freely and shared by nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

#include "tav/string_base.h"

namespace ka::tav::osdep {

class IPAddress {
public:
  enum Kind : uint8_t { kNoAddress = 0, kIPv4 = 1, kIPv6 = 2 };

  IPAddress() = default;

  // AF_INET needs `length` >= 16, AF_INET6 >= 28 (the scope id is kept),
  // AF_UNSPEC gives a cleared address; anything else is InvalidArgument.
  static IPAddress FromSocketAddress(const sockaddr* address, size_t length);
  // Exactly 4 bytes for kIPv4, exactly 16 for kIPv6.
  static IPAddress FromBytes(const uint8_t* bytes, size_t count, Kind kind);
  // Text forms:
  //   ""                     a cleared address
  //   a.b.c.d                four decimal fields of 0 to 255
  //   RFC 4291 section 2.2   up to eight groups of 1 to 4 hexadecimal digits,
  //                          one "::" for a run of zero groups, a dotted IPv4
  //                          part in place of the last two groups; then
  //                          optionally '%' and a scope: a decimal number or
  //                          an interface name (if_nametoindex)
  static IPAddress FromText(const NarrowString& text);
  static IPAddress FromText(const char* text, size_t length);

  Kind GetKind() const { return static_cast<Kind>(kind_); }
  bool IsEmpty() const { return kind_ == kNoAddress; }
  const uint8_t* Bytes() const { return bytes_; }
  uint32_t Scope() const { return scope_; }

  // IPv4: 127.x.x.x. IPv6: ::1.
  bool IsLoopback() const;
  // IPv4: 0.0.0.0. IPv6: ::.
  bool IsUnspecified() const;
  // The four bytes as a number in host byte order (127.0.0.1 is 0x7F000001).
  uint32_t AsIPv4Number() const;

  // IPv4: 169.254.0.0/16. IPv6: fe80::/10.
  bool IsLinkLocal() const;
  // IPv4: 224.0.0.0/4. IPv6: ff00::/8.
  bool IsMulticast() const;
  // IPv4: 255.255.255.255. IPv6: ff02::1, the all-nodes group that stands
  // in for broadcast.
  bool IsBroadcast() const;
  // IPv6 ::ffff:a.b.c.d, an IPv4 address in IPv6 form.
  bool IsIPv4Mapped() const;

  // The IPv6 form: an IPv4 address becomes IPv4-mapped, IPv6 stays as it
  // is. InvalidOperation for a cleared address.
  IPAddress ToIPv6() const;
  // The IPv4 form: IPv4 stays as it is, an IPv4-mapped IPv6 address gives
  // its last four bytes. InvalidOperation for anything else.
  IPAddress ToIPv4() const;

  // Fills `address` as sockaddr_in (port 0), sockaddr_in6 (port 0, the scope
  // as scope id) or, for a cleared address, a bare AF_UNSPEC, and returns
  // the length that FromSocketAddress takes back.
  socklen_t ToSocketAddress(sockaddr_storage* address) const;

  // Byte records: the kind (one byte), then the 4 address bytes for IPv4,
  // or the 16 address bytes and the scope (32 bits, machine byte order) for
  // IPv6; a cleared address is the kind alone. cursor moves past the record.
  uint32_t SerializedSize() const;
  void Serialize(uint8_t*& cursor, const uint8_t* limit) const;
  IPAddress& Deserialize(const uint8_t*& cursor, const uint8_t* limit);

  // Dotted decimal for IPv4; for IPv6 lower-case groups with the longest run
  // of two or more zero groups written "::" and a non-zero scope as
  // "%<number>". A cleared address gives "". FromText reads every result.
  NarrowString ToText() const;

  friend bool operator==(const IPAddress& a, const IPAddress& b) { return Compare(a, b) == 0; }
  friend bool operator!=(const IPAddress& a, const IPAddress& b) { return Compare(a, b) != 0; }
  friend bool operator<(const IPAddress& a, const IPAddress& b) { return Compare(a, b) < 0; }

private:
  static int Compare(const IPAddress& a, const IPAddress& b);

  uint8_t bytes_[16] = {};
  uint32_t scope_ = 0;
  uint8_t kind_ = kNoAddress;
};

}  // namespace ka::tav::osdep
