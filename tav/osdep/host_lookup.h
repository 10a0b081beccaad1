// Resolution of a host name to its addresses and canonical names, through
// getaddrinfo.
//
// A HostLookup owns the list that getaddrinfo returned and releases it with
// freeaddrinfo. It can be moved but not copied; distinct objects share
// nothing, so they may be used on different threads.
//
// Errors: a failed resolution throws NotResolvedException
// (tav/osdep/os_exception.h); std::bad_alloc when memory runs out.
#pragma once

#include <cstdint>
#include <vector>

#include "tav/osdep/ip_address.h"
#include "tav/string_base.h"

struct addrinfo;

namespace ka::tav::osdep {

class HostLookup {
public:
  // Flags of a lookup.
  static constexpr uint32_t kNoFlags = 0;
  static constexpr uint32_t kUnused = 1;         // accepted, changes nothing
  static constexpr uint32_t kIPv4Only = 2;       // family AF_INET, else AF_UNSPEC
  static constexpr uint32_t kCanonicalName = 4;  // AI_CANONNAME

  // getaddrinfo(name, no service) for TCP stream sockets.
  HostLookup(const char* name, uint32_t flags);
  HostLookup(const NarrowString& name, uint32_t flags);
  ~HostLookup();
  HostLookup(HostLookup&& other) noexcept;
  HostLookup& operator=(HostLookup&& other) noexcept;
  HostLookup(const HostLookup&) = delete;
  HostLookup& operator=(const HostLookup&) = delete;

  // The addresses of the result in its order; elements without an address,
  // or whose address is neither IPv4 nor IPv6, are skipped.
  std::vector<IPAddress> Addresses() const;
  // The canonical name of the first element (empty if it has none), then
  // those of later elements that carry one.
  std::vector<NarrowString> CanonicalNames() const;

private:
  addrinfo* list_ = nullptr;
};

}  // namespace ka::tav::osdep
