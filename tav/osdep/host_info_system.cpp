/*
 * Forwards the calls of HostInfo to the C library, the clock and HostLookup without retrying, so a
 * result of -1 and its errno reach the caller as they are.
 */
#include "tav/osdep/host_info_system.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tav/osdep/host_lookup.h"
#include "tav/osdep/safe_open.h"

namespace ka::tav::osdep::internal {

HostInfoSystem::~HostInfoSystem() = default;

Timestamp HostInfoSystem::Now() { return Timestamp::Now(); }

int HostInfoSystem::GetHostName(char* buffer, size_t size) { return ::gethostname(buffer, size); }

// Both vectors are replaced, not appended to. If the lookup throws, neither has been touched yet.
void HostInfoSystem::ResolveHostName(const char* name, std::vector<IPAddress>* addresses,
                                     std::vector<NarrowString>* canonicalNames) {
  const HostLookup lookup(name, HostLookup::kUnused | HostLookup::kCanonicalName);
  *addresses = lookup.Addresses();
  *canonicalNames = lookup.CanonicalNames();
}

int HostInfoSystem::GetInterfaceAddresses(ifaddrs** list) { return ::getifaddrs(list); }

void HostInfoSystem::FreeInterfaceAddresses(ifaddrs* list) { ::freeifaddrs(list); }

int HostInfoSystem::OpenDatagramSocket() { return OpenSocket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

// The caller fills in ifr_name first; the kernel answers in ifr_hwaddr of the same structure.
int HostInfoSystem::ReadHardwareAddress(int socket, ifreq* request) {
  return ::ioctl(socket, SIOCGIFHWADDR, request);
}

int HostInfoSystem::CloseSocket(int socket) { return ::close(socket); }

}  // namespace ka::tav::osdep::internal
