// The operating-system calls that HostInfo makes, as a replaceable layer.
//
// Production code never names this header: HostInfo::GetInstance builds its
// instance over the default HostInfoSystem, which calls the C library, and
// reads "/etc/vantree/pathwyre.ini". Tests derive from HostInfoSystem to
// feed HostInfo an adapter list, a clock, host names and failures of their
// own, and pass it with an INI path of their own to the HostInfo
// constructor; ExchangeInstanceForTesting lets them put such an instance in
// place of the process-wide one.
//
// Each call returns what its C library counterpart returns and sets errno
// the same way; HostInfo repeats the calls that fail with EINTR (except
// CloseSocket).
#pragma once

#include <cstddef>
#include <ifaddrs.h>
#include <memory>
#include <net/if.h>
#include <vector>

#include "tav/osdep/ip_address.h"
#include "tav/string_base.h"
#include "tav/timestamp.h"

namespace ka::tav::osdep {

class HostInfo;

namespace internal {

// The configuration file of the adapter cache lifetime.
constexpr char kHostInfoConfigPath[] = "/etc/vantree/pathwyre.ini";

class HostInfoSystem {
public:
  HostInfoSystem() = default;
  virtual ~HostInfoSystem();
  HostInfoSystem(const HostInfoSystem&) = delete;
  HostInfoSystem& operator=(const HostInfoSystem&) = delete;

  // Timestamp::Now().
  virtual Timestamp Now();
  // gethostname.
  virtual int GetHostName(char* buffer, size_t size);
  // Resolves the host's own name (HostLookup with kCanonicalName): its
  // addresses and canonical names. Throws NotResolvedException.
  virtual void ResolveHostName(const char* name, std::vector<IPAddress>* addresses,
                               std::vector<NarrowString>* canonicalNames);
  // getifaddrs and freeifaddrs.
  virtual int GetInterfaceAddresses(ifaddrs** list);
  virtual void FreeInterfaceAddresses(ifaddrs* list);
  // socket(AF_INET, SOCK_DGRAM, 0), close-on-exec.
  virtual int OpenDatagramSocket();
  // ioctl(socket, SIOCGIFHWADDR, request).
  virtual int ReadHardwareAddress(int socket, ifreq* request);
  // close.
  virtual int CloseSocket(int socket);
};

// Puts `replacement` (which may be null) in place of the process-wide
// instance and returns the previous one. For tests only.
std::unique_ptr<HostInfo> ExchangeInstanceForTesting(std::unique_ptr<HostInfo> replacement);

}  // namespace internal
}  // namespace ka::tav::osdep
