/*
 * Drives HostInfo through a scripted operating system and checks its lists, its cache lifetime,
 * its handling of failures and its process-wide instance. A test describes adapters, errors and a
 * clock in a FakeSystem, which the fixture hands to a new HostInfo; queries then pull that data
 * back through the virtual calls. The fake's counters show whether a query used the cached lists
 * or asked again. HostInfo owns the fake, so the pointer that tests keep to it lasts only as long
 * as that HostInfo. The last test uses the machine's real adapters instead.
 */
#include "tav/osdep/host_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "tav/osdep/host_info_system.h"
#include "tav/osdep/os_exception.h"
#include "tests/support/temp_dir.h"

namespace ka::tav::osdep {
namespace {

using Mac = std::array<uint8_t, 6>;

// An operating system in a box: an interface list, hardware addresses by
// adapter name, a clock, a host name and its resolution, and failures on
// demand. It counts the calls HostInfo makes and checks that every list
// and socket it hands out comes back.
class FakeSystem : public internal::HostInfoSystem {
public:
  // One entry of the list, not one adapter: as with getifaddrs, an adapter appears once per
  // address plus once for AF_PACKET, tied together by the name.
  struct Interface {
    std::string name;    // "" for an entry without a name
    int family;          // AF_INET, AF_INET6, AF_PACKET, other; 0 for no address
    std::string address; // text for AF_INET and AF_INET6
  };

  // Runs when the owning HostInfo is destroyed, so every test with a fake also checks for leaks,
  // including those that make calls fail halfway.
  ~FakeSystem() override {
    EXPECT_EQ(openLists_, 0) << "an interface list was not released";
    EXPECT_EQ(openSockets_, 0) << "a socket was not closed";
  }

  // --- what the tests set
  std::vector<Interface> interfaces;
  std::map<std::string, Mac> hardware;  // missing: SIOCGIFHWADDR fails
  // Stands still until a test moves it, so the age of a cached list is exact.
  Timestamp now = Timestamp(1000u);
  // Each failing call takes one value from the front; once the queue is empty, calls succeed.
  // {EINTR, EINTR} thus means two failures and then a list.
  std::deque<int> getifaddrsErrors;     // errno of the next failing calls
  std::deque<int> socketErrors;
  std::deque<int> ioctlErrors;
  bool hostNameFails = false;
  bool resolveFails = false;
  std::vector<std::string> resolvedAddresses;
  std::vector<std::string> canonicalNames;

  // --- what the tests read
  int getifaddrsCalls = 0;
  int socketCalls = 0;
  int ioctlCalls = 0;
  int closeCalls = 0;
  // Stays empty until ResolveHostName is called, which lets a test prove that no resolution took
  // place.
  std::string resolvedName;

  // Text containing ':' becomes an AF_INET6 entry, other text AF_INET. The AF_PACKET entry comes
  // first. A second call with the same name adds entries but overwrites the hardware address.
  void AddAdapter(const std::string& name, const Mac& mac, const std::vector<std::string>& addresses) {
    interfaces.push_back({name, AF_PACKET, ""});
    hardware[name] = mac;
    for (const std::string& address : addresses)
      interfaces.push_back({name, address.find(':') != std::string::npos ? AF_INET6 : AF_INET, address});
  }
  // The hardware address is all zero, as it is for the loopback device on Linux.
  void AddLoopback() {
    interfaces.push_back({"lo", AF_PACKET, ""});
    hardware["lo"] = Mac{};
    interfaces.push_back({"lo", AF_INET, "127.0.0.1"});
    interfaces.push_back({"lo", AF_INET6, "::1"});
  }

  Timestamp Now() override { return now; }

  int GetHostName(char* buffer, size_t size) override {
    if (hostNameFails) {
      errno = ENAMETOOLONG;
      return -1;
    }
    std::snprintf(buffer, size, "testhost");
    return 0;
  }

  void ResolveHostName(const char* name, std::vector<IPAddress>* addresses,
                       std::vector<NarrowString>* names) override {
    // Recorded before the possible throw, so the name asked for can be checked even when
    // resolution fails.
    resolvedName = name;
    if (resolveFails) throw NotResolvedException();
    for (const std::string& text : resolvedAddresses) addresses->push_back(IPAddress::FromText(text.c_str(), text.size()));
    for (const std::string& text : canonicalNames) names->emplace_back(text.c_str());
  }

  int GetInterfaceAddresses(ifaddrs** list) override {
    // Counts failed calls too, so the repeats after EINTR show up in the total.
    ++getifaddrsCalls;
    if (!getifaddrsErrors.empty()) {
      errno = getifaddrsErrors.front();
      getifaddrsErrors.pop_front();
      return -1;
    }
    auto built = std::make_unique<BuiltList>();
    // The nodes will hold raw pointers into the other two vectors, so all three get their full
    // size or capacity before the loop. If names reallocated while growing, the ifa_name of
    // earlier nodes would dangle, since short strings keep their characters inside the string
    // object.
    built->nodes.resize(interfaces.size());
    built->addresses.resize(interfaces.size());
    built->names.reserve(interfaces.size());
    for (size_t i = 0; i < interfaces.size(); ++i) {
      const Interface& item = interfaces[i];
      ifaddrs& node = built->nodes[i];
      std::memset(&node, 0, sizeof node);
      built->names.push_back(item.name);
      // Taken from the stored copy, not from item.name, so the list stays intact when a test
      // changes interfaces while HostInfo still holds it.
      node.ifa_name = item.name.empty() ? nullptr : &built->names.back()[0];
      sockaddr_storage& storage = built->addresses[i];
      std::memset(&storage, 0, sizeof storage);
      if (item.family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        EXPECT_EQ(inet_pton(AF_INET, item.address.c_str(), &in->sin_addr), 1);
      } else if (item.family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        EXPECT_EQ(inet_pton(AF_INET6, item.address.c_str(), &in6->sin6_addr), 1);
      } else {
        // For AF_PACKET and other families only the family is filled in; the hardware address is
        // delivered by ReadHardwareAddress.
        storage.ss_family = static_cast<sa_family_t>(item.family);
      }
      // Family 0 stands for an entry without an address, which getifaddrs reports as a null
      // ifa_addr.
      node.ifa_addr = item.family == 0 ? nullptr : reinterpret_cast<sockaddr*>(&storage);
      node.ifa_next = i + 1 < interfaces.size() ? &built->nodes[i + 1] : nullptr;
    }
    *list = built->nodes.empty() ? nullptr : built->nodes.data();
    // Moving the unique_ptr leaves the vectors where they are, so the pointers in the nodes stay
    // valid. An empty list is filed under a null key and has to be handed back like the others.
    lists_[*list] = std::move(built);
    ++openLists_;
    return 0;
  }

  void FreeInterfaceAddresses(ifaddrs* list) override {
    // erase gives 0 for a pointer that was never handed out or was already released, so a double
    // release fails the test.
    EXPECT_EQ(lists_.erase(list), 1u);
    --openLists_;
  }

  int OpenDatagramSocket() override {
    ++socketCalls;
    if (!socketErrors.empty()) {
      errno = socketErrors.front();
      socketErrors.pop_front();
      return -1;
    }
    ++openSockets_;
    // A made-up descriptor; ReadHardwareAddress and CloseSocket check that exactly this number
    // comes back.
    return 42;
  }

  int ReadHardwareAddress(int socket, ifreq* request) override {
    ++ioctlCalls;
    EXPECT_EQ(socket, 42);
    // Queued errors come before the lookup by name, so they hit whichever adapter is asked for
    // next.
    if (!ioctlErrors.empty()) {
      errno = ioctlErrors.front();
      ioctlErrors.pop_front();
      return -1;
    }
    // Reads ifr_name as a C string, so the caller must have terminated it within its IFNAMSIZ
    // bytes.
    const auto found = hardware.find(request->ifr_name);
    if (found == hardware.end()) {
      errno = EADDRNOTAVAIL;
      return -1;
    }
    std::memset(&request->ifr_hwaddr, 0, sizeof request->ifr_hwaddr);
    std::memcpy(request->ifr_hwaddr.sa_data, found->second.data(), 6);
    return 0;
  }

  int CloseSocket(int socket) override {
    EXPECT_EQ(socket, 42);
    ++closeCalls;
    --openSockets_;
    return 0;
  }

private:
  // The memory behind one list handed out; it lives in lists_ until FreeInterfaceAddresses erases
  // it.
  struct BuiltList {
    std::vector<ifaddrs> nodes;
    std::vector<sockaddr_storage> addresses;
    std::vector<std::string> names;
  };
  std::map<ifaddrs*, std::unique_ptr<BuiltList>> lists_;
  int openLists_ = 0;
  int openSockets_ = 0;
};

// Six lower-case two-digit hexadecimal numbers separated by ':'.
bool IsHardwareAddressText(const std::string& text) {
  // Six pairs of digits and five separators: 6 * 2 + 5 = 17.
  if (text.size() != 17) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Positions 2, 5, 8, 11 and 14 leave remainder 2 and must be ':'. Upper-case digits are
    // refused.
    const bool ok = i % 3 == 2 ? c == ':' : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!ok) return false;
  }
  return true;
}

// Casts each character to char, which keeps the value only for ASCII; the hardware addresses and
// host names compared here are ASCII.
std::vector<std::string> Narrow(const std::vector<WideString>& texts) {
  std::vector<std::string> out;
  for (const WideString& text : texts) {
    std::string narrow;
    for (wchar_t c : text) narrow.push_back(static_cast<char>(c));
    out.push_back(narrow);
  }
  return out;
}

// A cleared address becomes the empty string, which is how the expected lists below write it.
std::vector<std::string> Texts(const std::vector<IPAddress>& addresses) {
  std::vector<std::string> out;
  for (const IPAddress& address : addresses) out.emplace_back(address.ToText().CStr());
  return out;
}

using Strings = std::vector<std::string>;

// Holds one HostInfo at a time. A test that needs data during construction sets configure_ before
// Make; later changes go through fake_.
class HostInfoTest : public ::testing::Test {
protected:
  // A HostInfo over `fake_`; the INI file holds `configText` unless null.
  HostInfo& Make(const char* configText = nullptr, bool collect = true) {
    const std::string path = dir_.Join("pathwyre.ini");
    // With a null configText an INI file from an earlier Make in the same test stays in place,
    // because dir_ lives as long as the test. Tables of cases therefore put the one without a file
    // first.
    if (configText) test::WriteFile(path, configText);
    auto system = std::make_unique<FakeSystem>();
    // Taken before ownership moves to HostInfo. The next Make destroys the previous fake, so a
    // copy of this pointer must not be kept across calls.
    fake_ = system.get();
    // Has to run before the HostInfo constructor, which already asks for the host name and
    // resolves it.
    configure_(*fake_);
    info_ = std::make_unique<HostInfo>(collect, path.c_str(), std::move(system));
    return *info_;
  }

  void SetUp() override {
    configure_ = [](FakeSystem&) {};
  }

  test::TempDir dir_;
  std::function<void(FakeSystem&)> configure_;
  FakeSystem* fake_ = nullptr;
  std::unique_ptr<HostInfo> info_;
};

// ---------------------------------------------------------------- lifetime

TEST_F(HostInfoTest, LifetimeComesFromTheConfigFile) {
  // Section and key match without regard to case, and blanks around names and values are ignored.
  // A missing, negative, non-numeric or too large value gives the default of 10 s; 4294967295 is
  // the largest accepted, and 4294967296 no longer fits 32 bits. An explicit 0 is kept and not
  // taken for a missing value.
  struct Case {
    const char* config;  // null: no file
    uint32_t seconds;
  } cases[] = {
      {nullptr, 10},
      {"[Shared]\nLocalAdapterCacheTimeoutSeconds=30\n", 30},
      {"[Shared]\nLocalAdapterCacheTimeoutSeconds = +30 \n", 30},
      {"[ shared ]\nlocaladaptercachetimeoutseconds=31\n", 31},
      {"[Shared]\nLocalAdapterCacheTimeoutSeconds=0\n", 0},
      {"[Shared]\nLocalAdapterCacheTimeoutSeconds=4294967295\n", 4294967295u},
      {"[Shared]\nLocalAdapterCacheTimeoutSeconds=-5\n", 10},
      {"[Shared]\nLocalAdapterCacheTimeoutSeconds=abc\n", 10},
      {"[Shared]\nLocalAdapterCacheTimeoutSeconds=4294967296\n", 10},
      {"[Shared]\nLocalAdapterCacheTimeoutSeconds=\n", 10},
      {"[Other]\nLocalAdapterCacheTimeoutSeconds=30\n", 10},
      {"LocalAdapterCacheTimeoutSeconds=30\n", 10},  // before any section
      {"\xFF\xFE[Shared]\nLocalAdapterCacheTimeoutSeconds=30\n", 10},
      {"\x01\x02 garbage [[[ ===\n\n", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config ? c.config : "(no file)");
    // The lifetime is read from the file even when adapters are not collected.
    for (bool collect : {true, false}) {
      EXPECT_EQ(Make(c.config, collect).Lifetime(), Timestamp(c.seconds));
    }
  }
  // A path that cannot be read as a file.
  auto system = std::make_unique<FakeSystem>();
  // The path names the directory itself, so it exists but yields no text, and the default applies.
  EXPECT_EQ(HostInfo(true, dir_.Path().c_str(), std::move(system)).Lifetime(), Timestamp(10u));
}

TEST_F(HostInfoTest, ListsAreReusedForExactlyOneLifetime) {
  // The smallest step a Timestamp can show, used to probe the border between reuse and refresh.
  const Timestamp unit = Timestamp::FromParts(0, 1);  // 2^-64 s
  struct Case {
    const char* config;
    Timestamp lifetime;
  } cases[] = {
      {nullptr, Timestamp(10u)},
      {"[Shared]\nLocalAdapterCacheTimeoutSeconds=0\n", Timestamp()},
      {"[Shared]\nLocalAdapterCacheTimeoutSeconds=4294967295\n", Timestamp(4294967295u)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config ? c.config : "(no file)");
    HostInfo& info = Make(c.config);
    // Adding the adapter after Make is early enough, since the first getifaddrs call comes with
    // the first query.
    fake_->AddAdapter("eth0", {2, 0, 0, 0, 0, 1}, {"10.0.0.1"});
    const Timestamp start = fake_->now;
    info.GetHardwareAddresses();  // the first query always refreshes
    EXPECT_EQ(fake_->getifaddrsCalls, 1);

    // With a lifetime of 10 and a start of 1000, the first query sets the reference to 1000. At
    // 1010 and at 990 the distance is exactly 10 and the list is reused. One unit past 1010 it is
    // rebuilt and the reference moves there, so going back to 1000 is now more than 10 away and
    // causes the third call.
    struct Step {
      Timestamp now;
      int calls;  // getifaddrs calls after the query
    } steps[] = {
        {start, 1},
        {start + c.lifetime, 1},                // exactly one lifetime: reused
        {start - c.lifetime, 1},                // the clock stepped back as far
        {start + c.lifetime + unit, 2},         // later: rebuilt, now the new reference
        {start + c.lifetime + unit, 2},
        {start, 3},                             // more than a lifetime back: rebuilt
    };
    for (const Step& step : steps) {
      fake_->now = step.now;
      info.GetHardwareAddresses();
      EXPECT_EQ(fake_->getifaddrsCalls, step.calls);
    }
    // A rebuilt list shows what changed meanwhile.
    fake_->hardware["eth0"] = {2, 0, 0, 0, 0, 2};
    // The clock has not moved since the last rebuild, so the cached text still shows the old
    // hardware address.
    EXPECT_EQ(Narrow(info.GetHardwareAddresses()), Strings{"02:00:00:00:00:01"});
    fake_->now = fake_->now + c.lifetime + unit;
    EXPECT_EQ(Narrow(info.GetHardwareAddresses()), Strings{"02:00:00:00:00:02"});
  }
}

// ---------------------------------------------------------------- adapters

TEST_F(HostInfoTest, AdaptersInCaseFoldedNameOrder) {
  // The last byte of each hardware address is the adapter's expected rank: eth, ETH0, eth1, Eth2,
  // wlan0. They are added in another order, and a plain byte comparison would put ETH0 and Eth2
  // before eth.
  configure_ = [](FakeSystem& fake) {
    fake.AddAdapter("wlan0", {0xAA, 0, 0, 0, 0, 5}, {"10.0.0.5"});
    fake.AddAdapter("eth1", {0xAA, 0, 0, 0, 0, 3}, {"10.0.0.3"});
    fake.AddLoopback();
    fake.AddAdapter("Eth2", {0xAA, 0, 0, 0, 0, 4}, {});
    fake.AddAdapter("ETH0", {0xAA, 0, 0, 0, 0, 2}, {"10.0.0.2", "fe80::2"});
    fake.AddAdapter("eth", {0xAA, 0, 0, 0, 0, 1}, {"10.0.0.1"});
  };
  HostInfo& info = Make();
  EXPECT_EQ(Narrow(info.GetHardwareAddresses()),
            (Strings{"aa:00:00:00:00:01", "aa:00:00:00:00:02", "aa:00:00:00:00:03", "aa:00:00:00:00:04",
                     "aa:00:00:00:00:05"}));
  // Addresses in adapter order and, per adapter, in the order found; an
  // adapter without addresses holds a cleared one; the loopback pairs last.
  EXPECT_EQ(Texts(info.GetAddresses()),
            (Strings{"10.0.0.1", "10.0.0.2", "fe80::2", "10.0.0.3", "", "10.0.0.5", "127.0.0.1", "::1"}));
  // The hardware address is matched without regard to case: the query is in upper case, the stored
  // text in lower case.
  EXPECT_EQ(Texts(info.GetAddressesOf(WideString(L"AA:00:00:00:00:02"))), (Strings{"10.0.0.2", "fe80::2"}));
  // This is Eth2, whose cleared placeholder appears in GetAddresses but is not returned here.
  EXPECT_TRUE(info.GetAddressesOf(WideString(L"aa:00:00:00:00:04")).empty());
  EXPECT_STREQ(info.GetFirstAddress(IPAddress::kIPv6).ToText().CStr(), "fe80::2");
  // kNoAddress sets no condition on the family, so the first address of the whole list is
  // returned.
  EXPECT_STREQ(info.GetFirstAddress(IPAddress::kNoAddress).ToText().CStr(), "10.0.0.1");
  EXPECT_TRUE(info.IsLocalAddress(IPAddress::FromText("10.0.0.3", 8)));
  EXPECT_TRUE(info.IsLocalAddress(IPAddress::FromText("127.1.2.3", 9)));
  EXPECT_FALSE(info.IsLocalAddress(IPAddress::FromText("10.0.0.9", 8)));
}

TEST_F(HostInfoTest, HardwareAddressesAreLowerCaseAndListedOnce) {
  configure_ = [](FakeSystem& fake) {
    fake.AddAdapter("bond0", {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x0F}, {"10.0.0.1", "10.0.0.2"});
    fake.AddAdapter("eth0", {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x0F}, {"10.0.0.3"});
    fake.AddAdapter("eth1", {0x02, 0x42, 0xAC, 0x11, 0x00, 0x02}, {"10.0.0.4"});
  };
  HostInfo& info = Make();
  // Three adapters give two texts: bond0 and eth0 share an address, which keeps the place of its
  // first owner. The byte 0x0F keeps its leading zero.
  EXPECT_EQ(Narrow(info.GetHardwareAddresses()), (Strings{"de:ad:be:ef:00:0f", "02:42:ac:11:00:02"}));
}

TEST_F(HostInfoTest, OnlyLoopbackAndUnreadableAdaptersGiveNoHardwareAddress) {
  configure_ = [](FakeSystem& fake) {
    fake.AddLoopback();
    fake.interfaces.push_back({"tun0", AF_PACKET, ""});  // SIOCGIFHWADDR fails
    fake.interfaces.push_back({"tun0", AF_INET, "10.8.0.1"});
    fake.interfaces.push_back({"sit0", AF_INET6, "2001:db8::1"});  // no AF_PACKET entry
    fake.AddAdapter("zero0", Mac{}, {"10.9.0.1"});                  // all-zero address
  };
  HostInfo& info = Make();
  EXPECT_TRUE(info.GetHardwareAddresses().empty());
  EXPECT_EQ(Texts(info.GetAddresses()), (Strings{"127.0.0.1", "::1"}));
  // One call each for lo, tun0 and zero0. sit0 has no AF_PACKET entry and is not asked about.
  EXPECT_EQ(fake_->ioctlCalls, 3);
  EXPECT_STREQ(info.GetFirstAddress(IPAddress::kIPv4).ToText().CStr(), "127.0.0.1");
  EXPECT_FALSE(info.IsLocalAddress(IPAddress::FromText("10.8.0.1", 8)));
}

TEST_F(HostInfoTest, EntriesWithoutNameOrAddressAndOtherFamiliesAreSkipped) {
  configure_ = [](FakeSystem& fake) {
    fake.interfaces.push_back({"", AF_INET, "10.0.0.9"});   // no name
    fake.interfaces.push_back({"eth0", 0, ""});             // no address
    fake.interfaces.push_back({"eth0", AF_UNIX, ""});       // another family
    fake.AddAdapter("eth0", {2, 0, 0, 0, 0, 1}, {"10.0.0.1"});
    // A name of IFNAMSIZ characters leaves no room in ifr_name for the terminating zero.
    fake.interfaces.push_back({std::string(IFNAMSIZ, 'x'), AF_PACKET, ""});  // too long to ask for
  };
  HostInfo& info = Make();
  EXPECT_EQ(Narrow(info.GetHardwareAddresses()), Strings{"02:00:00:00:00:01"});
  // The fake has no loopback adapter here; HostInfo supplies the closing pair itself.
  EXPECT_EQ(Texts(info.GetAddresses()), (Strings{"10.0.0.1", "127.0.0.1", "::1"}));
  // Only the AF_PACKET entry of eth0 leads to a request; the overlong name is dropped before any
  // ioctl.
  EXPECT_EQ(fake_->ioctlCalls, 1);
}

// ---------------------------------------------------------------- failures

TEST_F(HostInfoTest, FailingGetifaddrsAnswersTheListsOfConstruction) {
  configure_ = [](FakeSystem& fake) {
    fake.resolvedAddresses = {"192.0.2.7", "127.0.1.1", "0.0.0.0", "::", "2001:db8::7", "192.0.2.7"};
    // Two errors other than EINTR are not repeated within a query, so they fail the first two
    // queries and the third one succeeds.
    fake.getifaddrsErrors = {ENOMEM, ENOBUFS};
    fake.AddAdapter("eth0", {2, 0, 0, 0, 0, 1}, {"10.0.0.1"});
  };
  HostInfo& info = Make();
  // No refresh has succeeded yet, so the answer comes from the lists made at construction, which
  // know resolved IP addresses but no hardware address.
  EXPECT_TRUE(info.GetHardwareAddresses().empty());
  // Resolved addresses other than loopback and unspecified ones, each once.
  EXPECT_EQ(Texts(info.GetAddresses()), (Strings{"192.0.2.7", "2001:db8::7"}));
  EXPECT_EQ(fake_->getifaddrsCalls, 2);  // a failed refresh is tried again by the next query
  // The socket is opened only after a list was obtained, so a failed getifaddrs leaves nothing to
  // close.
  EXPECT_EQ(fake_->socketCalls, 0);
  EXPECT_EQ(Narrow(info.GetHardwareAddresses()), Strings{"02:00:00:00:00:01"});
  EXPECT_EQ(fake_->getifaddrsCalls, 3);
}

TEST_F(HostInfoTest, InterruptedCallsAreRepeated) {
  configure_ = [](FakeSystem& fake) {
    fake.getifaddrsErrors = {EINTR, EINTR};
    fake.socketErrors = {EINTR};
    fake.ioctlErrors = {EINTR, EINTR, EINTR};
    fake.AddAdapter("eth0", {2, 0, 0, 0, 0, 1}, {"10.0.0.1"});
  };
  HostInfo& info = Make();
  EXPECT_EQ(Narrow(info.GetHardwareAddresses()), Strings{"02:00:00:00:00:01"});
  // Each count is the queued EINTR failures plus the call that succeeds: 2 + 1, 1 + 1 and 3 + 1,
  // all within one query. The socket is closed once.
  EXPECT_EQ(fake_->getifaddrsCalls, 3);
  EXPECT_EQ(fake_->socketCalls, 2);
  EXPECT_EQ(fake_->ioctlCalls, 4);
  EXPECT_EQ(fake_->closeCalls, 1);
}

TEST_F(HostInfoTest, FailingSocketOrIoctlKeepsOrShrinksTheLists) {
  configure_ = [](FakeSystem& fake) {
    fake.AddAdapter("eth0", {2, 0, 0, 0, 0, 1}, {"10.0.0.1"});
    fake.AddAdapter("eth1", {2, 0, 0, 0, 0, 2}, {"10.0.0.2"});
  };
  HostInfo& info = Make();
  EXPECT_EQ(info.GetHardwareAddresses().size(), 2u);

  // No socket: the list of interfaces is released, the old lists stay.
  fake_->now = fake_->now + Timestamp(11u);
  // The clock now stands 11 s past the last refresh, beyond the default lifetime of 10 s, so the
  // next query tries again.
  fake_->socketErrors = {EMFILE};
  EXPECT_EQ(info.GetHardwareAddresses().size(), 2u);
  EXPECT_EQ(fake_->getifaddrsCalls, 2);

  // One adapter's hardware address cannot be read: it drops out.
  fake_->ioctlErrors = {ENODEV};
  // The clock need not move: the failed refresh did not renew the reference time, so the lists
  // still count as expired. The single ioctl error hits eth0 and leaves eth1.
  EXPECT_EQ(Narrow(info.GetHardwareAddresses()), Strings{"02:00:00:00:00:02"});
  EXPECT_EQ(fake_->getifaddrsCalls, 3);
}

// ---------------------------------------------------------------- construction

TEST_F(HostInfoTest, HostNamesOnceEach) {
  // Names are collected in the order canonical names, "localhost", own host name. Empty ones are
  // dropped, and of names that differ only in case the first spelling stays: "HOST.example" yields
  // to "host.example", and "LOCALHOST" keeps out "localhost". Without a host name, "localhost" is
  // resolved instead.
  struct Case {
    const char* name;
    bool hostNameFails;
    bool resolveFails;
    Strings canonical;
    const char* resolved;
    Strings hostNames;
  } cases[] = {
      {"resolved", false, false, {"host.example", "", "HOST.example", "alias"}, "testhost",
       {"host.example", "alias", "localhost", "testhost"}},
      {"not resolvable", false, true, {"ignored"}, "testhost", {"localhost", "testhost"}},
      {"no host name", true, false, {"LOCALHOST"}, "localhost", {"LOCALHOST"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing c by reference holds because Make calls the function within the same iteration.
    configure_ = [&c](FakeSystem& fake) {
      fake.hostNameFails = c.hostNameFails;
      fake.resolveFails = c.resolveFails;
      fake.canonicalNames = c.canonical;
    };
    HostInfo& info = Make();
    EXPECT_EQ(fake_->resolvedName, c.resolved);
    EXPECT_EQ(Narrow(info.GetHostNames()), c.hostNames);
  }
}

TEST_F(HostInfoTest, WithoutAdapterCollectionNothingIsAsked) {
  configure_ = [](FakeSystem& fake) {
    fake.AddAdapter("eth0", {2, 0, 0, 0, 0, 1}, {"10.0.0.1"});
    fake.resolvedAddresses = {"192.0.2.7"};
  };
  // A lifetime of 0 and a clock moved on by 100 s would force a refresh if adapters were
  // collected, so the zero call count below is due to the flag alone.
  HostInfo& info = Make("[Shared]\nLocalAdapterCacheTimeoutSeconds=0\n", false);
  fake_->now = fake_->now + Timestamp(100u);
  EXPECT_TRUE(info.GetHardwareAddresses().empty());
  EXPECT_TRUE(info.GetAddresses().empty());
  EXPECT_TRUE(info.GetHostNames().empty());
  EXPECT_EQ(fake_->getifaddrsCalls, 0);
  EXPECT_TRUE(fake_->resolvedName.empty());
  // Although the address list is empty, the loopback address of the requested family is still
  // returned.
  EXPECT_STREQ(info.GetFirstAddress(IPAddress::kIPv6).ToText().CStr(), "::1");
}

// ---------------------------------------------------------------- process-wide instance

// Puts a HostInfo over a FakeSystem in place of the process-wide instance
// for its lifetime.
class ScopedFakeInstance {
public:
  explicit ScopedFakeInstance(std::unique_ptr<FakeSystem> system, const char* configPath) {
    // The previous instance is kept rather than destroyed; it is null if the process had none yet.
    previous_ = internal::ExchangeInstanceForTesting(
        std::make_unique<HostInfo>(true, configPath, std::move(system)));
  }
  // The exchange returns the fake instance as a temporary, which is destroyed here and so runs the
  // leak checks of FakeSystem. Other threads must have stopped using the instance by then.
  ~ScopedFakeInstance() { internal::ExchangeInstanceForTesting(std::move(previous_)); }

private:
  std::unique_ptr<HostInfo> previous_;
};

TEST_F(HostInfoTest, OneInstancePerProcess) {
  auto system = std::make_unique<FakeSystem>();
  system->AddAdapter("eth0", {2, 0, 0, 0, 0, 1}, {"10.0.0.1"});
  // none.ini is never written, so the default lifetime applies.
  ScopedFakeInstance fake(std::move(system), dir_.Join("none.ini").c_str());
  HostInfo& first = HostInfo::GetInstance(true);
  HostInfo& second = HostInfo::GetInstance(false);  // the flag of a later call is ignored
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(Narrow(second.GetHardwareAddresses()), Strings{"02:00:00:00:00:01"});
}

// Many threads asking at once, with a clock that moves on every reading
// and a lifetime of 0, so that refreshes and queries interleave.
TEST_F(HostInfoTest, ConcurrentQueriesOfTheProcessWideInstance) {
  // now is a plain member changed on each reading, so the test also relies on HostInfo not calling
  // Now from two threads at once.
  class MovingClock : public FakeSystem {
  public:
    Timestamp Now() override {
      // 2^40 units of 2^-64 s are 2^-24 s. That is more than the lifetime of 0, so a later reading
      // finds the lists expired.
      now = now + Timestamp::FromParts(0, uint64_t{1} << 40);
      return now;
    }
  };
  auto system = std::make_unique<MovingClock>();
  system->AddAdapter("eth0", {2, 0, 0, 0, 0, 1}, {"10.0.0.1"});
  system->AddAdapter("eth1", {2, 0, 0, 0, 0, 2}, {"10.0.0.2"});
  const std::string config = dir_.Join("zero.ini");
  test::WriteFile(config, "[Shared]\nLocalAdapterCacheTimeoutSeconds=0\n");
  ScopedFakeInstance fake(std::move(system), config.c_str());

  // Threads only count mismatches; the one check follows after all have been joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&wrong, t] {
      for (int i = 0; i < 200; ++i) {
        HostInfo& info = HostInfo::GetInstance(true);
        if (t % 2 == 0) {
          if (Narrow(info.GetHardwareAddresses()) != Strings{"02:00:00:00:00:01", "02:00:00:00:00:02"})
            ++wrong;
        } else if (info.GetAddresses().size() != 4) {
          ++wrong;
        }
      }
    });
  }
  // Joined before the end of the scope, where ScopedFakeInstance destroys the instance the threads
  // use.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---------------------------------------------------------------- the real system

// The machine's own adapters through getifaddrs and SIOCGIFHWADDR (only the
// host name and its resolution are faked, so no name service is asked).
TEST_F(HostInfoTest, RealAdaptersGiveWellFormedAddresses) {
  // Clock, interface list, socket and ioctl are inherited and therefore real. The throw puts
  // HostInfo on the path of an unresolvable name.
  class RealAdapters : public internal::HostInfoSystem {
  public:
    int GetHostName(char* buffer, size_t size) override {
      std::snprintf(buffer, size, "testhost");
      return 0;
    }
    void ResolveHostName(const char*, std::vector<IPAddress>*, std::vector<NarrowString>*) override {
      throw NotResolvedException();
    }
  };
  HostInfo info(true, dir_.Join("none.ini").c_str(), std::make_unique<RealAdapters>());
  const Strings addresses = Narrow(info.GetHardwareAddresses());
  for (const std::string& address : addresses) {
    EXPECT_TRUE(IsHardwareAddressText(address)) << address;
    EXPECT_NE(address, "00:00:00:00:00:00");
    // Adapters may share a hardware address, but the list must name it once.
    EXPECT_EQ(std::count(addresses.begin(), addresses.end(), address), 1);
  }
  // Every Ethernet-style address the kernel shows is among them.
  if (DIR* net = opendir("/sys/class/net")) {
    while (const dirent64* entry = readdir64(net)) {
      // Skips "." and "..".
      if (entry->d_name[0] == '.') continue;
      std::string shown;
      try {
        shown = test::ReadFile(std::string("/sys/class/net/") + entry->d_name + "/address");
      } catch (const std::exception&) {
        // An entry without a readable address file, or an adapter that has just gone, is passed
        // over.
        continue;
      }
      shown = shown.substr(0, shown.find('\n'));
      // Leaves out addresses of other lengths, such as those of tunnels, and the all-zero one of
      // loopback, since HostInfo does not list them.
      if (!IsHardwareAddressText(shown) || shown == "00:00:00:00:00:00") continue;
      EXPECT_EQ(std::count(addresses.begin(), addresses.end(), shown), 1) << entry->d_name << " " << shown;
    }
    closedir(net);
  }
  const Strings all = Texts(info.GetAddresses());
  // ASSERT ends the test here, because size() - 2 below would wrap around for a shorter list.
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2], "127.0.0.1");
  EXPECT_EQ(all.back(), "::1");
}

}  // namespace
}  // namespace ka::tav::osdep
