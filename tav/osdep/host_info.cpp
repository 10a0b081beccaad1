// HostInfo: the process-wide instance, construction, the adapter cache and
// the queries.
#include "tav/osdep/host_info.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <utility>

#include "ini/ini_file.h"
#include "tav/osdep/host_info_system.h"
#include "tav/osdep/os_exception.h"
#include "tav/osdep/retry_on_eintr.h"
#include "tav/osdep/thread_mutex.h"

#ifndef AF_PACKET
#error "the adapter hardware addresses come from AF_PACKET entries (Linux)"
#endif

namespace ka::tav::osdep {

// ---------------------------------------------------------------- instance
namespace {

// The lock and the instance pointer are made by static initialisation when
// the library loads; at unload the instance goes first, then the lock.
struct InstanceState {
  std::unique_ptr<ThreadMutex> lock{new ThreadMutex()};
  std::unique_ptr<HostInfo> instance;  // guarded by lock
};

InstanceState g_instanceState;

ThreadMutex& Lock() { return *g_instanceState.lock; }

}  // namespace

HostInfo& HostInfo::GetInstance(bool collectAdapters) {
  ThreadMutexLock hold(Lock());
  if (!g_instanceState.instance)
    g_instanceState.instance = std::make_unique<HostInfo>(
        collectAdapters, internal::kHostInfoConfigPath, std::make_unique<internal::HostInfoSystem>());
  return *g_instanceState.instance;
}

namespace internal {

std::unique_ptr<HostInfo> ExchangeInstanceForTesting(std::unique_ptr<HostInfo> replacement) {
  ThreadMutexLock hold(Lock());
  std::swap(g_instanceState.instance, replacement);
  return replacement;
}

}  // namespace internal

// ---------------------------------------------------------------- construction
namespace {

constexpr char kZeroHardwareAddress[] = "00:00:00:00:00:00";
constexpr wchar_t kZeroHardwareAddressWide[] = L"00:00:00:00:00:00";
constexpr char kConfigSection[] = "Shared";
constexpr char kLifetimeKey[] = "LocalAdapterCacheTimeoutSeconds";
constexpr size_t kHostNameBuffer = 256;
constexpr size_t kReservedAdapters = 5;

// Hardware address texts are ASCII: each byte widens to one code point.
WideString WidenAscii(const std::string& text) {
  WideString wide;
  wide.Reserve(static_cast<uint32_t>(text.size()));
  for (char c : text) wide += static_cast<wchar_t>(static_cast<unsigned char>(c));
  return wide;
}

}  // namespace

HostInfo::HostInfo(bool collectAdapters, const char* configPath,
                   std::unique_ptr<internal::HostInfoSystem> system)
    : system_(std::move(system)), collectAdapters_(collectAdapters) {
  ReadLifetime(configPath);
  if (!collectAdapters_) return;
  socketInit_ = std::make_unique<SocketInit>();
  CollectHostNames();
  addresses_.reserve(kReservedAdapters);
  hardwareAddresses_.reserve(kReservedAdapters);
}

HostInfo::~HostInfo() = default;

void HostInfo::ReadLifetime(const char* configPath) {
  // A missing file, section or key, or a value that is no unsigned 32-bit
  // number, keeps the default.
  IniFile config{NarrowString(configPath), NarrowString(kConfigSection)};
  uint32_t seconds = 0;
  if (config.GetUnsigned(NarrowString(kConfigSection), NarrowString(kLifetimeKey), seconds))
    lifetime_ = Timestamp(seconds);
}

// The host's own name and what it resolves to: its addresses join the
// address list (with the all-zero hardware address) until the first
// successful refresh, its canonical names join the host names.
void HostInfo::CollectHostNames() {
  char buffer[kHostNameBuffer];
  const bool named = system_->GetHostName(buffer, sizeof buffer) == 0;
  buffer[sizeof buffer - 1] = '\0';  // gethostname need not terminate a cut name
  const char* ownName = named ? buffer : "localhost";
  try {
    std::vector<IPAddress> addresses;
    std::vector<NarrowString> canonicalNames;
    system_->ResolveHostName(ownName, &addresses, &canonicalNames);
    for (const IPAddress& address : addresses) {
      if (address.IsEmpty() || address.IsUnspecified() || address.IsLoopback()) continue;
      if (std::find(addresses_.begin(), addresses_.end(), address) != addresses_.end()) continue;
      addresses_.push_back(address);
      hardwareAddresses_.push_back(WidenAscii(kZeroHardwareAddress));
    }
    for (const NarrowString& name : canonicalNames) AddHostName(WideString(name));
  } catch (const NotResolvedException&) {
    // The host is known by its name alone.
  }
  AddHostName(WideString(L"localhost"));
  if (named) AddHostName(WideString(NarrowString(buffer)));
}

// An empty canonical name (a resolver result without one) is left out: the
// empty text names no host, and a caller matching a missing or unset name
// against the list would otherwise take it for this host.
void HostInfo::AddHostName(const WideString& name) {
  if (name.IsEmpty()) return;
  if (std::find(hostNames_.begin(), hostNames_.end(), name) == hostNames_.end())
    hostNames_.push_back(name);
}

// ---------------------------------------------------------------- refresh
namespace {

struct AdapterEntry {
  std::string hardwareAddress = kZeroHardwareAddress;
  std::vector<IPAddress> addresses;
};

// Adapter names in the order of their characters in upper case; a name that
// is a prefix of another comes first.
struct AdapterNameLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return std::toupper(static_cast<unsigned char>(x)) < std::toupper(static_cast<unsigned char>(y));
    });
  }
};

using AdapterMap = std::map<std::string, AdapterEntry, AdapterNameLess>;

// The texts are made by one format, so digits and case always match.
bool IsZeroHardwareAddress(const std::string& text) { return text == kZeroHardwareAddress; }

// The interface list of one refresh, released on every path.
class InterfaceList {
public:
  InterfaceList(internal::HostInfoSystem& system, ifaddrs* list) : system_(system), list_(list) {}
  ~InterfaceList() {
    if (list_ != nullptr) system_.FreeInterfaceAddresses(list_);
  }
  InterfaceList(const InterfaceList&) = delete;
  InterfaceList& operator=(const InterfaceList&) = delete;
  const ifaddrs* Get() const { return list_; }

private:
  internal::HostInfoSystem& system_;
  ifaddrs* list_;
};

// The datagram socket of one refresh, closed exactly once (an interrupted
// close is not repeated: the descriptor may already be reused).
class DatagramSocket {
public:
  DatagramSocket(internal::HostInfoSystem& system, int fd) : system_(system), fd_(fd) {}
  ~DatagramSocket() {
    if (fd_ >= 0) system_.CloseSocket(fd_);
  }
  DatagramSocket(const DatagramSocket&) = delete;
  DatagramSocket& operator=(const DatagramSocket&) = delete;
  int Get() const { return fd_; }

private:
  internal::HostInfoSystem& system_;
  int fd_;
};

// The lower-case text of the adapter's hardware address, or false.
bool ReadHardwareAddress(internal::HostInfoSystem& system, int socket, const char* name,
                         std::string* text) {
  ifreq request;
  std::memset(&request, 0, sizeof request);
  const size_t length = std::strlen(name);
  if (length >= sizeof request.ifr_name) return false;  // a cut name would ask for another adapter
  std::memcpy(request.ifr_name, name, length);
  if (RetryOnEintr([&] { return system.ReadHardwareAddress(socket, &request); }) != 0) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
  char formatted[sizeof kZeroHardwareAddress];
  std::snprintf(formatted, sizeof formatted, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1],
                bytes[2], bytes[3], bytes[4], bytes[5]);
  *text = formatted;
  return true;
}

void CollectAdapters(internal::HostInfoSystem& system, const ifaddrs* list, int socket,
                     AdapterMap* adapters) {
  for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
    if (item->ifa_name == nullptr || item->ifa_addr == nullptr) continue;
    switch (item->ifa_addr->sa_family) {
      case AF_INET:
        (*adapters)[item->ifa_name].addresses.push_back(
            IPAddress::FromSocketAddress(item->ifa_addr, sizeof(sockaddr_in)));
        break;
      case AF_INET6:
        (*adapters)[item->ifa_name].addresses.push_back(
            IPAddress::FromSocketAddress(item->ifa_addr, sizeof(sockaddr_in6)));
        break;
      case AF_PACKET: {
        std::string text;
        if (ReadHardwareAddress(system, socket, item->ifa_name, &text))
          (*adapters)[item->ifa_name].hardwareAddress = std::move(text);
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace

void HostInfo::Refresh() {
  if (!collectAdapters_) return;
  const Timestamp now = system_->Now();
  if (!(Abs(now - lastRefresh_) > lifetime_)) return;

  ifaddrs* rawList = nullptr;
  if (RetryOnEintr([&] { return system_->GetInterfaceAddresses(&rawList); }) != 0) return;
  const InterfaceList list(*system_, rawList);
  const DatagramSocket socket(*system_, RetryOnEintr([&] { return system_->OpenDatagramSocket(); }));
  if (socket.Get() < 0) return;

  AdapterMap adapters;
  CollectAdapters(*system_, list.Get(), socket.Get(), &adapters);

  // Adapters without a readable hardware address (the loopback adapter
  // among them) are left out; an adapter without addresses keeps one pair
  // with a cleared address.
  std::vector<IPAddress> addresses;
  std::vector<WideString> hardwareAddresses;
  addresses.reserve(kReservedAdapters);
  hardwareAddresses.reserve(kReservedAdapters);
  for (const auto& [name, entry] : adapters) {
    if (IsZeroHardwareAddress(entry.hardwareAddress)) continue;
    const WideString hardwareAddress = WidenAscii(entry.hardwareAddress);
    if (entry.addresses.empty()) {
      addresses.emplace_back();
      hardwareAddresses.push_back(hardwareAddress);
    }
    for (const IPAddress& address : entry.addresses) {
      addresses.push_back(address);
      hardwareAddresses.push_back(hardwareAddress);
    }
  }
  const WideString zero(kZeroHardwareAddressWide);
  addresses.push_back(IPAddress::FromText("127.0.0.1", 9));
  hardwareAddresses.push_back(zero);
  addresses.push_back(IPAddress::FromText("::1", 3));
  hardwareAddresses.push_back(zero);

  addresses_.swap(addresses);
  hardwareAddresses_.swap(hardwareAddresses);
  lastRefresh_ = now;
}

// ---------------------------------------------------------------- queries

std::vector<WideString> HostInfo::GetHardwareAddresses() {
  ThreadMutexLock hold(Lock());
  Refresh();
  std::vector<WideString> result;
  for (const WideString& text : hardwareAddresses_) {
    if (text == kZeroHardwareAddressWide) continue;
    if (std::find(result.begin(), result.end(), text) == result.end()) result.push_back(text);
  }
  return result;
}

std::vector<IPAddress> HostInfo::GetAddresses() {
  ThreadMutexLock hold(Lock());
  Refresh();
  std::vector<IPAddress> result;
  for (const IPAddress& address : addresses_)
    if (std::find(result.begin(), result.end(), address) == result.end()) result.push_back(address);
  return result;
}

std::vector<IPAddress> HostInfo::GetAddressesOf(const WideString& hardwareAddress) {
  ThreadMutexLock hold(Lock());
  Refresh();
  std::vector<IPAddress> result;
  for (size_t i = 0; i < addresses_.size(); ++i)
    if (!addresses_[i].IsEmpty() && hardwareAddresses_[i] == hardwareAddress)
      result.push_back(addresses_[i]);
  return result;
}

IPAddress HostInfo::GetFirstAddress(IPAddress::Kind kind) {
  ThreadMutexLock hold(Lock());
  Refresh();
  for (const IPAddress& address : addresses_)
    if (!address.IsEmpty() && (kind == IPAddress::kNoAddress || address.GetKind() == kind))
      return address;
  return kind == IPAddress::kIPv6 ? IPAddress::FromText("::1", 3) : IPAddress::FromText("127.0.0.1", 9);
}

bool HostInfo::IsLocalAddress(const IPAddress& address) {
  if (address.IsLoopback()) return true;
  ThreadMutexLock hold(Lock());
  Refresh();
  return std::find(addresses_.begin(), addresses_.end(), address) != addresses_.end();
}

std::vector<WideString> HostInfo::GetHostNames() {
  ThreadMutexLock hold(Lock());
  return hostNames_;
}

}  // namespace ka::tav::osdep
