/*
 * Addresses are built from socket structures, raw bytes, text or serialized records, and written
 * back to the same forms. The bytes are kept in network order, and the kind tells how many of them
 * count: four for IPv4, sixteen for IPv6, which may also carry a scope. The builders fill a local
 * result and throw on bad input, so no caller receives a half-parsed address. The text parsers
 * report failure by returning false, and FromText turns that into the exception.
 */
#include "tav/osdep/ip_address.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>

#include "tav/exception.h"
#include "tav/osdep/string_to_integer.h"

namespace ka::tav::osdep {

namespace {

constexpr size_t kIPv4Length = 4;
constexpr size_t kIPv6Length = 16;
constexpr size_t kIPv6Groups = 8;

[[noreturn]] void ThrowInvalid() { KA_THROW(exception::InvalidArgument()); }

// Plain range comparisons keep the accepted characters independent of the locale.
bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) {
  return IsDecimalDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A run of text inside the parsed input.
struct Span {
  // The text is not zero-terminated at length, so parsers must stay within it; ToString makes a
  // copy for calls that need a string.
  const char* text;
  size_t length;
  NarrowString ToString() const { return NarrowString(text, static_cast<uint32_t>(length)); }
};

// An empty span passes, so callers have to reject it themselves.
bool AllOf(const Span& span, bool (*predicate)(char)) {
  for (size_t i = 0; i < span.length; ++i)
    if (!predicate(span.text[i])) return false;
  return true;
}

// The number conversions accept signs and a "0x" prefix; an address field
// is digits only, so the digits are checked first and the conversion's
// UnableToConvert then only reports a value that does not fit.
template <typename Integer>
bool ToInteger(const Span& span, bool (*digit)(char), uint32_t radix, Integer* value) {
  if (span.length == 0 || !AllOf(span, digit)) return false;
  try {
    *value = StringToInteger<Integer>(span.ToString(), radix);
    return true;
  } catch (const exception::UnableToConvert&) {
    return false;
  }
}

// Four decimal fields separated by '.', each 0 to 255.
bool ParseIPv4(Span text, uint8_t* bytes) {
  size_t field = 0, start = 0;
  // The loop goes one step past the text so that its end closes the last field just as a dot does.
  // An empty field, as in "1..2", fails in ToInteger.
  for (size_t i = 0; i <= text.length; ++i) {
    if (i < text.length && text.text[i] != '.') continue;
    // Checked before the store, since a fifth field would be written behind the four bytes.
    if (field == kIPv4Length) return false;
    if (!ToInteger<uint8_t>(Span{text.text + start, i - start}, IsDecimalDigit, 10, &bytes[field]))
      return false;
    ++field;
    start = i + 1;
  }
  return field == kIPv4Length;
}

// RFC 4291 section 2.2 text without the scope. Groups before a "::" fill
// the front, those after it the back; a dotted IPv4 part may stand last.
bool ParseIPv6(Span text, uint8_t* bytes) {
  uint16_t head[kIPv6Groups], tail[kIPv6Groups];
  size_t headCount = 0, tailCount = 0;
  bool compressed = false;
  const char* s = text.text;
  const size_t n = text.length;
  size_t i = 0;
  // A leading "::" is taken here because the loop below expects a field first. "::" alone skips
  // the loop and gives all zeros.
  if (n >= 2 && s[0] == ':' && s[1] == ':') {
    compressed = true;
    i = 2;
  }
  while (i < n) {
    size_t end = i;
    while (end < n && s[end] != ':') ++end;
    const Span field{s + i, end - i};
    uint16_t* groups = compressed ? tail : head;
    size_t& count = compressed ? tailCount : headCount;
    if (std::memchr(field.text, '.', field.length) != nullptr) {
      uint8_t v4[kIPv4Length];
      if (end != n || count + 2 > kIPv6Groups || !ParseIPv4(field, v4)) return false;
      groups[count++] = static_cast<uint16_t>(v4[0] << 8 | v4[1]);
      groups[count++] = static_cast<uint16_t>(v4[2] << 8 | v4[3]);
      break;
    }
    // The length limit refuses "00001", whose value would fit. The count is tested before the
    // group is written, and an empty field, as in ":::", fails in the conversion.
    if (field.length > 4 || count == kIPv6Groups ||
        !ToInteger<uint16_t>(field, IsHexDigit, 16, &groups[count]))
      return false;
    ++count;
    i = end;
    if (i == n) break;
    // Here s[i] is a colon, and a second one makes it "::". Only one is allowed, because with two
    // the length of each zero run would be ambiguous. After "1::" the loop ends with an empty
    // tail.
    if (i + 1 < n && s[i + 1] == ':') {
      if (compressed) return false;
      compressed = true;
      i += 2;
    } else if (++i == n) {
      return false;  // a trailing single ':'
    }
  }
  const size_t total = headCount + tailCount;
  // A "::" has to stand for at least one group, so at most seven may be written out; without it
  // exactly eight are needed.
  if (compressed ? total >= kIPv6Groups : total != kIPv6Groups) return false;
  uint16_t groups[kIPv6Groups] = {};
  for (size_t g = 0; g < headCount; ++g) groups[g] = head[g];
  // The tail is aligned to the end: "1::2:3" puts 1 in group 0, 2 in group 6 and 3 in group 7,
  // with zeros between.
  for (size_t g = 0; g < tailCount; ++g) groups[kIPv6Groups - tailCount + g] = tail[g];
  // Splitting by shifts gives network order on any host.
  for (size_t g = 0; g < kIPv6Groups; ++g) {
    bytes[2 * g] = static_cast<uint8_t>(groups[g] >> 8);
    bytes[2 * g + 1] = static_cast<uint8_t>(groups[g]);
  }
  return true;
}

// A decimal interface index or an interface name.
bool ParseScope(Span text, uint32_t* scope) {
  if (text.length == 0) return false;
  // All-digit text is always an index: one too large for 32 bits fails and is not tried as a name.
  if (AllOf(text, IsDecimalDigit)) return ToInteger<uint32_t>(text, IsDecimalDigit, 10, scope);
  const NarrowString name = text.ToString();
  *scope = ::if_nametoindex(name.CStr());
  return *scope != 0;
}

}  // namespace

IPAddress IPAddress::FromSocketAddress(const sockaddr* address, size_t length) {
  if (address == nullptr || length < sizeof(sa_family_t)) ThrowInvalid();
  // The caller's buffer need not be aligned for the larger structures.
  sa_family_t family;
  std::memcpy(&family, reinterpret_cast<const char*>(address) + offsetof(sockaddr, sa_family),
              sizeof family);
  IPAddress result;
  switch (family) {
    case AF_UNSPEC:
      return result;
    case AF_INET: {
      // Each family checks the length of its own structure before copying, because the check above
      // only covers the family field.
      if (length < sizeof(sockaddr_in)) ThrowInvalid();
      sockaddr_in in;
      std::memcpy(&in, address, sizeof in);
      // The address is already in network order and is copied as it stands; the port is dropped.
      std::memcpy(result.bytes_, &in.sin_addr, kIPv4Length);
      result.kind_ = kIPv4;
      return result;
    }
    case AF_INET6: {
      if (length < sizeof(sockaddr_in6)) ThrowInvalid();
      sockaddr_in6 in6;
      std::memcpy(&in6, address, sizeof in6);
      std::memcpy(result.bytes_, &in6.sin6_addr, kIPv6Length);
      result.scope_ = in6.sin6_scope_id;
      result.kind_ = kIPv6;
      return result;
    }
    default:
      ThrowInvalid();
  }
}

IPAddress IPAddress::FromBytes(const uint8_t* bytes, size_t count, Kind kind) {
  // Any kind other than the two address families gives 0 and is refused below.
  const size_t expected = kind == kIPv4 ? kIPv4Length : kind == kIPv6 ? kIPv6Length : 0;
  if (bytes == nullptr || expected == 0 || count != expected) ThrowInvalid();
  IPAddress result;
  std::memcpy(result.bytes_, bytes, count);
  result.kind_ = kind;
  return result;
}

IPAddress IPAddress::FromText(const NarrowString& text) {
  return FromText(text.CStr(), text.Length());
}

IPAddress IPAddress::FromText(const char* text, size_t length) {
  IPAddress result;
  // This comes before the null check, so a null pointer with length 0 is accepted as empty text.
  if (length == 0) return result;
  // The scope goes to if_nametoindex as a C string: no 0 byte may hide a tail.
  if (text == nullptr || std::memchr(text, '\0', length) != nullptr) ThrowInvalid();
  const Span whole{text, length};
  // The colon decides for IPv6 before any dot is looked at, as an IPv6 text may end in a dotted
  // part.
  if (std::memchr(text, ':', length) != nullptr) {
    const char* percent = static_cast<const char*>(std::memchr(text, '%', length));
    // For "fe80::1%2" the address is the first 7 characters and the scope the one after the
    // percent sign. A "%" at the very end leaves an empty scope, which ParseScope refuses.
    const size_t addressLength = percent ? static_cast<size_t>(percent - text) : length;
    if (!ParseIPv6(Span{text, addressLength}, result.bytes_)) ThrowInvalid();
    if (percent && !ParseScope(Span{percent + 1, length - addressLength - 1}, &result.scope_))
      ThrowInvalid();
    result.kind_ = kIPv6;
    return result;
  }
  if (std::memchr(text, '.', length) != nullptr && ParseIPv4(whole, result.bytes_)) {
    result.kind_ = kIPv4;
    return result;
  }
  ThrowInvalid();
}

bool IPAddress::IsLoopback() const {
  static const uint8_t kLoopback6[kIPv6Length] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (kind_ == kIPv4) return bytes_[0] == 127;
  return kind_ == kIPv6 && std::memcmp(bytes_, kLoopback6, kIPv6Length) == 0;
}

bool IPAddress::IsUnspecified() const {
  static const uint8_t kZero[kIPv6Length] = {};
  // Without an address kind the answer is false, even if the bytes are zero.
  if (kind_ == kIPv4) return std::memcmp(bytes_, kZero, kIPv4Length) == 0;
  return kind_ == kIPv6 && std::memcmp(bytes_, kZero, kIPv6Length) == 0;
}

uint32_t IPAddress::AsIPv4Number() const {
  if (kind_ != kIPv4) KA_THROW(exception::InvalidOperation());
  return uint32_t{bytes_[0]} << 24 | uint32_t{bytes_[1]} << 16 | uint32_t{bytes_[2]} << 8 |
         uint32_t{bytes_[3]};
}

NarrowString IPAddress::ToText() const {
  // The longest text is 39 characters of groups, "%", ten scope digits and the terminator.
  char text[INET6_ADDRSTRLEN + 16];
  if (kind_ == kIPv4) {
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
    return NarrowString(text);
  }
  if (kind_ != kIPv6) return NarrowString();
  unsigned groups[kIPv6Groups];
  for (size_t g = 0; g < kIPv6Groups; ++g) groups[g] = unsigned{bytes_[2 * g]} << 8 | bytes_[2 * g + 1];
  // The longest run of at least two zero groups, the first of equals.
  size_t runStart = kIPv6Groups, runLength = 1;
  for (size_t g = 0; g < kIPv6Groups;) {
    size_t end = g;
    while (end < kIPv6Groups && groups[end] == 0) ++end;
    if (end - g > runLength) {
      runStart = g;
      runLength = end - g;
    }
    // A zero run is skipped as a whole, so its later groups are not measured again as shorter
    // runs.
    g = end == g ? g + 1 : end;
  }
  size_t used = 0;
  for (size_t g = 0; g < kIPv6Groups; ++g) {
    if (g == runStart) {
      used += static_cast<size_t>(std::snprintf(text + used, sizeof text - used, "::"));
      // The loop's own increment adds the last step. For 2001:db8:0:0:1:0:0:1 the run starts at 2,
      // g becomes 3 and then 4, and group 4 follows "::" without another colon: 2001:db8::1:0:0:1.
      g += runLength - 1;
      continue;
    }
    const bool afterRun = runStart != kIPv6Groups && g == runStart + runLength;
    used += static_cast<size_t>(std::snprintf(text + used, sizeof text - used, "%s%x",
                                              g == 0 || afterRun ? "" : ":", groups[g]));
  }
  // The scope is written as a number, so the text does not depend on interface names, and FromText
  // can read it back.
  if (scope_ != 0)
    std::snprintf(text + used, sizeof text - used, "%%%u", static_cast<unsigned>(scope_));
  return NarrowString(text);
}

namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
constexpr uint8_t kAllNodes[kIPv6Length] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr size_t kScopeLength = sizeof(uint32_t);

// Record length after the kind byte; 0 for a kind no record holds.
size_t RecordBodyLength(uint8_t kind) {
  // The kind without an address and an unknown kind both give 0, so Deserialize has to check the
  // kind separately.
  switch (kind) {
    case IPAddress::kNoAddress:
      return 0;
    case IPAddress::kIPv4:
      return kIPv4Length;
    case IPAddress::kIPv6:
      return kIPv6Length + kScopeLength;
    default:
      return 0;
  }
}

}  // namespace

bool IPAddress::IsLinkLocal() const {
  if (kind_ == kIPv4) return bytes_[0] == 169 && bytes_[1] == 254;
  // The mask keeps the top two bits of the second byte, which covers fe80::/10, that is FE80 to
  // FEBF in the first group.
  return kind_ == kIPv6 && bytes_[0] == 0xFE && (bytes_[1] & 0xC0) == 0x80;
}

bool IPAddress::IsMulticast() const {
  // The upper four bits are 1110 for first bytes 224 to 239.
  if (kind_ == kIPv4) return (bytes_[0] & 0xF0) == 0xE0;
  return kind_ == kIPv6 && bytes_[0] == 0xFF;
}

bool IPAddress::IsBroadcast() const {
  if (kind_ == kIPv4) return AsIPv4Number() == 0xFFFFFFFFu;
  // IPv6 has no broadcast; the link-local all-nodes group ff02::1 is what counts as one here.
  return kind_ == kIPv6 && std::memcmp(bytes_, kAllNodes, kIPv6Length) == 0;
}

bool IPAddress::IsIPv4Mapped() const {
  return kind_ == kIPv6 && std::memcmp(bytes_, kMappedPrefix, sizeof kMappedPrefix) == 0;
}

IPAddress IPAddress::ToIPv6() const {
  if (kind_ == kIPv6) return *this;
  if (kind_ != kIPv4) KA_THROW(exception::InvalidOperation());
  IPAddress result;
  std::memcpy(result.bytes_, kMappedPrefix, sizeof kMappedPrefix);
  std::memcpy(result.bytes_ + sizeof kMappedPrefix, bytes_, kIPv4Length);
  result.kind_ = kIPv6;
  return result;
}

IPAddress IPAddress::ToIPv4() const {
  if (kind_ == kIPv4) return *this;
  // The mapped test also fails for a value without an address, so that case throws here too.
  if (!IsIPv4Mapped()) KA_THROW(exception::InvalidOperation());
  return FromBytes(bytes_ + sizeof kMappedPrefix, kIPv4Length, kIPv4);
}

socklen_t IPAddress::ToSocketAddress(sockaddr_storage* address) const {
  if (address == nullptr) ThrowInvalid();
  // Clearing the whole storage leaves no old content behind the smaller structure copied in; the
  // port stays 0.
  std::memset(address, 0, sizeof *address);
  if (kind_ == kIPv4) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    std::memcpy(&in.sin_addr, bytes_, kIPv4Length);
    std::memcpy(address, &in, sizeof in);
    return sizeof in;
  }
  if (kind_ == kIPv6) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    std::memcpy(&in6.sin6_addr, bytes_, kIPv6Length);
    in6.sin6_scope_id = scope_;
    std::memcpy(address, &in6, sizeof in6);
    return sizeof in6;
  }
  address->ss_family = AF_UNSPEC;
  // Only the family is meaningful, and this is the shortest length FromSocketAddress accepts.
  return sizeof(sa_family_t);
}

uint32_t IPAddress::SerializedSize() const {
  // One kind byte plus the body: 1 without an address, 5 for IPv4, 21 for IPv6.
  return static_cast<uint32_t>(1 + RecordBodyLength(kind_));
}

void IPAddress::Serialize(uint8_t*& cursor, const uint8_t* limit) const {
  const size_t size = SerializedSize();
  // The order matters: a limit before the cursor would turn into a huge unsigned distance. Nothing
  // has been written yet, so a failure leaves buffer and cursor unchanged.
  if (cursor == nullptr || limit < cursor || static_cast<size_t>(limit - cursor) < size)
    KA_THROW(exception::BufferOverflow());
  uint8_t* out = cursor;
  *out++ = kind_;
  if (kind_ == kIPv4) {
    std::memcpy(out, bytes_, kIPv4Length);
  } else if (kind_ == kIPv6) {
    std::memcpy(out, bytes_, kIPv6Length);
    // The scope goes out in the host's byte order, unlike the address bytes, and Deserialize reads
    // it the same way.
    std::memcpy(out + kIPv6Length, &scope_, kScopeLength);
  }
  cursor += size;
}

IPAddress& IPAddress::Deserialize(const uint8_t*& cursor, const uint8_t* limit) {
  if (cursor == nullptr || limit <= cursor) KA_THROW(exception::DeserializationError());
  const uint8_t kind = cursor[0];
  if (kind != kNoAddress && kind != kIPv4 && kind != kIPv6)
    KA_THROW(exception::DeserializationError());
  const size_t body = RecordBodyLength(kind);
  // Subtracting 1 for the kind byte cannot wrap, because at least one byte was found above.
  if (static_cast<size_t>(limit - cursor) - 1 < body) KA_THROW(exception::DeserializationError());
  const uint8_t* in = cursor + 1;
  // The record is read into a local value, so this object and the cursor change only after every
  // check has passed.
  IPAddress result;
  result.kind_ = kind;
  if (kind == kIPv4) {
    std::memcpy(result.bytes_, in, kIPv4Length);
  } else if (kind == kIPv6) {
    std::memcpy(result.bytes_, in, kIPv6Length);
    std::memcpy(&result.scope_, in + kIPv6Length, kScopeLength);
  }
  *this = result;
  cursor = in + body;
  return *this;
}

int IPAddress::Compare(const IPAddress& a, const IPAddress& b) {
  if (a.kind_ != b.kind_) return a.kind_ < b.kind_ ? -1 : 1;
  // The scope takes no part: fe80::1 with scope 1 and with scope 2 compare equal. Only the sign of
  // the result has a meaning.
  return std::memcmp(a.bytes_, b.bytes_, a.kind_ == kIPv4 ? kIPv4Length : kIPv6Length);
}

}  // namespace ka::tav::osdep
