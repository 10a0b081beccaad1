// Fuzz target for IPAddress: text parsing (with the round trip through
// ToText, which must read back as the same address and scope), conversion
// from socket-address bytes, and record deserialisation of the raw input.
// Every address that comes out must survive the round trips through its
// socket address, its record and its other family's form, and its tests
// must agree with one another. Refusals are InvalidArgument or
// DeserializationError, and InvalidOperation where a form does not exist.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>

#include "tav/exception.h"
#include "tav/osdep/ip_address.h"

using ka::tav::osdep::IPAddress;

namespace {

bool SameAddress(const IPAddress& a, const IPAddress& b) {
  return a == b && a.GetKind() == b.GetKind() && a.Scope() == b.Scope();
}

// The round trips and consistency checks every address must pass.
void CheckAddress(const IPAddress& address) {
  address.IsLoopback();
  address.IsUnspecified();
  if (address.IsBroadcast() && address.GetKind() == IPAddress::kIPv6 && !address.IsMulticast())
    __builtin_trap();
  if (address.IsLinkLocal() && address.IsMulticast()) __builtin_trap();

  sockaddr_storage storage;
  const socklen_t length = address.ToSocketAddress(&storage);
  if (!SameAddress(IPAddress::FromSocketAddress(reinterpret_cast<sockaddr*>(&storage), length),
                   address))
    __builtin_trap();

  uint8_t record[32];
  uint8_t* out = record;
  address.Serialize(out, record + sizeof record);
  if (out != record + address.SerializedSize()) __builtin_trap();
  const uint8_t* in = record;
  IPAddress back;
  back.Deserialize(in, out);
  if (in != out || !SameAddress(back, address)) __builtin_trap();

  if (address.IsEmpty()) return;
  const IPAddress v6 = address.ToIPv6();
  if (address.GetKind() == IPAddress::kIPv4) {
    address.AsIPv4Number();
    if (!v6.IsIPv4Mapped() || !SameAddress(v6.ToIPv4(), address)) __builtin_trap();
    return;
  }
  if (!SameAddress(v6, address)) __builtin_trap();
  try {
    const IPAddress v4 = address.ToIPv4();
    if (!address.IsIPv4Mapped() || v4.ToIPv6() != address) __builtin_trap();
  } catch (const ka::tav::exception::InvalidOperation&) {
    if (address.IsIPv4Mapped()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  try {
    const IPAddress address = IPAddress::FromText(text, size);
    const IPAddress again = IPAddress::FromText(address.ToText());
    if (!SameAddress(again, address)) __builtin_trap();
    CheckAddress(address);
  } catch (const ka::tav::exception::InvalidArgument&) {
  }

  sockaddr_storage storage;
  std::memset(&storage, 0, sizeof storage);
  const size_t length = size < sizeof storage ? size : sizeof storage;
  std::memcpy(&storage, data, length);
  try {
    const IPAddress address = IPAddress::FromSocketAddress(reinterpret_cast<sockaddr*>(&storage), length);
    if (!address.IsEmpty() && IPAddress::FromText(address.ToText()) != address) __builtin_trap();
    CheckAddress(address);
  } catch (const ka::tav::exception::InvalidArgument&) {
  }

  try {
    IPAddress address;
    const uint8_t* cursor = data;
    address.Deserialize(cursor, data + size);
    if (cursor != data + address.SerializedSize()) __builtin_trap();
    CheckAddress(address);
  } catch (const ka::tav::exception::DeserializationError&) {
  }
  return 0;
}
