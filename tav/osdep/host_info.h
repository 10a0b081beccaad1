// What the library knows about the local host: its network adapters with
// their hardware (MAC) and IP addresses, and the names of the host.
//
// There is one HostInfo per process (GetInstance), guarded by one
// process-wide ThreadMutex that every operation takes; it is safe to call
// from any thread. The adapter lists are rebuilt from getifaddrs and
// ioctl(SIOCGIFHWADDR) when a query finds them older than the cache lifetime:
// the unsigned number of seconds under "LocalAdapterCacheTimeoutSeconds" in
// section "Shared" of "/etc/vantree/pathwyre.ini", read once when the
// instance is made (10 s when the file, the key or a usable value is
// missing).
//
// Errors: none are reported. Failing system calls (getifaddrs, socket,
// ioctl, gethostname) only shrink or keep the cached lists, and a failed
// rebuild is tried again by the next query. Only std::bad_alloc can leave.
//
// Lock order: a caller holding the store mutex may call in; HostInfo never
// takes another lock while holding its own.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tav/osdep/ip_address.h"
#include "tav/osdep/socket_init.h"
#include "tav/string_base.h"
#include "tav/timestamp.h"

namespace ka::tav::osdep {

namespace internal {
class HostInfoSystem;
}

class HostInfo {
public:
  // The process-wide instance, made on the first call with the given flag;
  // later calls ignore the flag. Without adapter collection the adapter
  // lists stay as built at construction (no getifaddrs).
  static HostInfo& GetInstance(bool collectAdapters);

  // For tests (see tav/osdep/host_info_system.h): an instance of its own,
  // not the process-wide one, reading its cache lifetime from `configPath`
  // and calling the operating system through `system`.
  HostInfo(bool collectAdapters, const char* configPath,
           std::unique_ptr<internal::HostInfoSystem> system);
  virtual ~HostInfo();
  HostInfo(const HostInfo&) = delete;
  HostInfo& operator=(const HostInfo&) = delete;

  // Every hardware address of the adapter list once (case ignored), in list
  // order, as lower-case "xx:xx:xx:xx:xx:xx" text, never
  // "00:00:00:00:00:00". Adapters are listed in the order of their names
  // compared letter by letter in upper case (ETH0 before eth1, eth before
  // eth0).
  std::vector<WideString> GetHardwareAddresses();

  // Every address of the adapter list once; the list ends with 127.0.0.1
  // and ::1, and holds a cleared address for an adapter without addresses.
  std::vector<IPAddress> GetAddresses();
  // The non-empty addresses of the adapter with this hardware address
  // (case ignored).
  std::vector<IPAddress> GetAddressesOf(const WideString& hardwareAddress);
  // The first non-empty address of the kind (any kind for kNoAddress); when
  // there is none, ::1 if IPv6 was asked, else 127.0.0.1.
  IPAddress GetFirstAddress(IPAddress::Kind kind);
  // True for a loopback address and for an address of the adapter list.
  bool IsLocalAddress(const IPAddress& address);
  // The names of this host, each once (case ignored); never an empty name.
  std::vector<WideString> GetHostNames();

  // The cache lifetime read at construction.
  Timestamp Lifetime() const { return lifetime_; }

private:
  void ReadLifetime(const char* configPath);
  void CollectHostNames();
  void AddHostName(const WideString& name);
  // Rebuilds the adapter lists when they are older than the lifetime.
  // Called with the lock held.
  void Refresh();

  std::unique_ptr<internal::HostInfoSystem> system_;
  // Parallel lists: hardwareAddresses_[i] is the hardware address text of
  // the adapter that owns addresses_[i]. Guarded by the process-wide lock.
  std::vector<IPAddress> addresses_;
  std::vector<WideString> hardwareAddresses_;
  std::vector<WideString> hostNames_;
  bool collectAdapters_;
  std::unique_ptr<SocketInit> socketInit_;
  Timestamp lastRefresh_ = Timestamp::Minimum();
  Timestamp lifetime_ = Timestamp(10u);
};

}  // namespace ka::tav::osdep
