/*
 * Runs getaddrinfo in the constructor and keeps the raw result list, which the two accessors walk
 * afresh on each call and the destructor frees. A null list marks an object that was moved from;
 * it reads as empty.
 */
#include "tav/osdep/host_lookup.h"

#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <utility>

#include "tav/exception.h"
#include "tav/osdep/os_exception.h"

namespace ka::tav::osdep {

HostLookup::HostLookup(const char* name, uint32_t flags) {
  addrinfo hints{};
  hints.ai_flags = (flags & kCanonicalName) ? AI_CANONNAME : 0;
  hints.ai_family = (flags & kIPv4Only) ? AF_INET : AF_UNSPEC;
  // Fixing type and protocol keeps getaddrinfo from listing each address once per socket type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  int result;
  // errno means something only with EAI_SYSTEM; other results end the loop at once.
  do {
    result = ::getaddrinfo(name, nullptr, &hints, &list_);
  } while (result == EAI_SYSTEM && errno == EINTR);
  if (result != 0) {
    list_ = nullptr;
    KA_THROW(NotResolvedException());
  }
}

HostLookup::HostLookup(const NarrowString& name, uint32_t flags) : HostLookup(name.CStr(), flags) {}

HostLookup::~HostLookup() {
  if (list_ != nullptr) ::freeaddrinfo(list_);
}

// Leaves null behind, so only one object frees the list.
HostLookup::HostLookup(HostLookup&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}

HostLookup& HostLookup::operator=(HostLookup&& other) noexcept {
  if (this != &other) {
    if (list_ != nullptr) ::freeaddrinfo(list_);
    list_ = std::exchange(other.list_, nullptr);
  }
  return *this;
}

std::vector<IPAddress> HostLookup::Addresses() const {
  std::vector<IPAddress> addresses;
  for (const addrinfo* element = list_; element != nullptr; element = element->ai_next) {
    if (element->ai_addr == nullptr) continue;
    // The try block sits inside the loop, so one foreign address does not end the walk.
    try {
      addresses.push_back(IPAddress::FromSocketAddress(element->ai_addr, element->ai_addrlen));
    } catch (const exception::InvalidArgument&) {
      // Neither IPv4 nor IPv6: not an address this library can hold.
    }
  }
  return addresses;
}

std::vector<NarrowString> HostLookup::CanonicalNames() const {
  std::vector<NarrowString> names;
  for (const addrinfo* element = list_; element != nullptr; element = element->ai_next) {
    // The first element adds an entry even without a name, so a successful lookup never gives an
    // empty vector.
    if (element == list_)
      names.emplace_back(element->ai_canonname);  // null gives the empty name
    else if (element->ai_canonname != nullptr)
      names.emplace_back(element->ai_canonname);
  }
  return names;
}

}  // namespace ka::tav::osdep
