// Fuzz target for IPAddress: text parsing (with the round trip through
// ToText, which must read back as the same address and scope) and
// conversion from socket-address bytes. Refusals are InvalidArgument.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>

#include "tav/exception.h"
#include "tav/osdep/ip_address.h"

using ka::tav::osdep::IPAddress;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  try {
    const IPAddress address = IPAddress::FromText(text, size);
    const IPAddress again = IPAddress::FromText(address.ToText());
    if (again != address || again.Scope() != address.Scope() || again.GetKind() != address.GetKind())
      __builtin_trap();
    if (address.GetKind() == IPAddress::kIPv4) address.AsIPv4Number();
    address.IsLoopback();
    address.IsUnspecified();
  } catch (const ka::tav::exception::InvalidArgument&) {
  }

  sockaddr_storage storage;
  std::memset(&storage, 0, sizeof storage);
  const size_t length = size < sizeof storage ? size : sizeof storage;
  std::memcpy(&storage, data, length);
  try {
    const IPAddress address = IPAddress::FromSocketAddress(reinterpret_cast<sockaddr*>(&storage), length);
    if (!address.IsEmpty() && IPAddress::FromText(address.ToText()) != address) __builtin_trap();
  } catch (const ka::tav::exception::InvalidArgument&) {
  }
  return 0;
}
