/*
 * Checks the version-1 Guid generator at two levels. The fixture tests call Generate on a state of
 * their own and feed it ticks, address texts and random ints from queues, so exact bits and call
 * counts can be asserted; a queue has to be filled before the call that uses it, and an empty one
 * falls back to the real clock or a constant. The later tests call GenerateGuid, which keeps its
 * state across tests in the process, over a HostInfo swapped for one with fake adapters. The last
 * of them forks children and compares what each draws with the parent and with its siblings.
 */
#include "tav/osdep/guid_generator.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "tav/osdep/host_info.h"
#include "tav/osdep/host_info_system.h"
#include "tav/string_base.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace ka::tav::osdep {
namespace {

using guid_generator_internal::Generate;
using guid_generator_internal::GuidGeneratorState;
using guid_generator_internal::ParseHardwareAddress;

using AddressList = std::vector<WideString>;

// The 60-bit timestamp of a version-1 Guid.
uint64_t TimestampOf(const Guid& guid) {
  // The top four bits of time_hi_and_version hold the version and are masked off, leaving 12 + 16
  // + 32 = 60 bits. The u suffix keeps the masked value unsigned, which the braces need: they
  // reject a narrowing conversion from int.
  return (uint64_t{guid.time_hi_and_version & 0x0FFFu} << 48) |
         (uint64_t{guid.time_mid} << 32) | guid.time_low;
}

uint16_t ClockSequenceOf(const Guid& guid) {
  // The two top bits of the high byte are the variant, so 6 + 8 = 14 bits remain: bytes 0xA7 and
  // 0xFF give 0x27FF.
  return static_cast<uint16_t>((guid.clock_seq_hi_and_reserved & 0x3F) << 8 | guid.clock_seq_low);
}

void ExpectVersion1(const Guid& guid) {
  EXPECT_EQ(guid.time_hi_and_version >> 12, 1) << "version";
  // The variant is the bit pair 10, so the byte lies between 0x80 and 0xBF whatever the clock
  // sequence is.
  EXPECT_EQ(guid.clock_seq_hi_and_reserved >> 6, 2) << "variant";
}

// A fresh generator state, adapter list, scripted rand() and, when a test
// scripts them, scripted clock ticks for each test.
class GuidGeneratorTest : public ::testing::Test {
protected:
  // Runs one generation on the fixture's state. The default address parses, so a test that passes
  // none spends no random calls on the node and sees just those of the clock sequence.
  Guid Next(const AddressList& addresses = {L"02:00:5e:10:00:01"}) {
    return Generate(
        state_,
        [&] {
          ++tickReads_;
          // A script that is too short does not fail here but goes on with real ticks; tests that
          // depend on the exact number of readings check tickReads_ as well.
          if (ticks_.empty()) return state_.clock.Ticks(100);
          const uint64_t value = ticks_.front();
          ticks_.pop_front();
          return value;
        },
        [&] { return addresses; },
        [&] {
          ++randomCalls_;
          if (script_.empty()) return 0x5A5A5A5A;
          const int value = script_.front();
          script_.pop_front();
          return value;
        });
  }

  // The 60-bit timestamp that a reading of `ticks` gives.
  uint64_t TimestampAt(uint64_t ticks) const {
    // The anchor turns ticks into 100-ns units since 1601, and the constant moves the origin back
    // to the Gregorian one that Guid timestamps use.
    return static_cast<uint64_t>(state_.anchor) + ticks +
           guid_generator_internal::kGregorianTo1601;
  }

  GuidGeneratorState state_;
  // Values are taken from the front, and what one generation leaves over goes to the next, so
  // tests assign a whole new queue instead of appending.
  std::deque<int> script_;
  std::deque<uint64_t> ticks_;
  int randomCalls_ = 0;
  int tickReads_ = 0;
};

TEST_F(GuidGeneratorTest, FirstGenerationDrawsTheClockSequenceFromTwoRandCalls) {
  script_ = {0x1234567, 0x1FF};  // r1 is shifted by 8 bits, r2 keeps its low byte
  const Guid first = Next();
  EXPECT_EQ(randomCalls_, 2);
  // 0x1234567 ends in 0x67, whose low six bits are 0x27; 0x1FF gives the low byte 0xFF. Together
  // they make 0x27FF, and the variant bits turn 0x27 into 0xA7.
  EXPECT_EQ(ClockSequenceOf(first), 0x27FF);
  EXPECT_EQ(first.clock_seq_hi_and_reserved, 0xA7);
  EXPECT_EQ(first.clock_seq_low, 0xFF);

  const Guid second = Next();
  EXPECT_EQ(randomCalls_, 2) << "the clock sequence is drawn once";
  EXPECT_EQ(ClockSequenceOf(second), ClockSequenceOf(first));
}

TEST_F(GuidGeneratorTest, RandomNodeCostsSixRandCalls) {
  // The clock sequence takes the first two values, then each node byte takes the low byte of one
  // value: 0x12345 gives 0x45, which becomes 0xC5 with the top bit set.
  script_ = {1, 2, 0x12345, 0x101, 0x7F02, 0x03, 0xFFFF04, 0x7FFFFF05};
  const Guid first = Next({});
  EXPECT_EQ(randomCalls_, 8);
  const uint8_t expected[6] = {0x80 | 0x45, 0x01, 0x02, 0x03, 0x04, 0x05};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(first.node[i], expected[i]) << "node byte " << i;

  // Six values are enough now, because the clock sequence is kept while a random node is drawn
  // anew for each Guid: 8 + 6 = 14 calls. A zero first draw leaves just the forced bit to see.
  script_ = {0x00, 0, 0, 0, 0, 0};
  const Guid second = Next({});
  EXPECT_EQ(randomCalls_, 14);
  EXPECT_EQ(second.node[0], 0x80) << "the top bit is set, not bit 0";
}

TEST_F(GuidGeneratorTest, NodeIsTheFirstUsableHardwareAddress) {
  struct Case {
    const char* what;
    AddressList addresses;
    uint8_t node[6];
  } cases[] = {
      {"lower and upper case", {L"00:1a:2B:3c:4D:5e"}, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
      {"later entries unused", {L"02:00:00:00:00:01", L"04:00:00:00:00:02"}, {2, 0, 0, 0, 0, 1}},
      {"all-zero text skipped", {L"00:00:00:00:00:00", L"0A:0B:0C:0D:0E:0F"}, {10, 11, 12, 13, 14, 15}},
      {"text after the sixth number ignored", {L"ff:ee:dd:cc:bb:aa:99"}, {0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA}},
      {"trailing junk ignored", {L"01:02:03:04:05:06 eth0"}, {1, 2, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int callsBefore = randomCalls_;
    const Guid guid = Next(c.addresses);
    // The bound is 2 because the first case also draws the clock sequence and the later ones draw
    // nothing; a random node would add six calls.
    EXPECT_LE(randomCalls_ - callsBefore, 2) << "no random node";
    for (int i = 0; i < 6; ++i) EXPECT_EQ(guid.node[i], c.node[i]) << "node byte " << i;
  }
}

// All-zero texts are passed over, but the first other text decides: if it does not parse, the node
// is random even when a good address follows. Empty text counts as such a failure.
TEST_F(GuidGeneratorTest, RandomNodeWhenNoAddressIsUsable) {
  // The wide digit is code point 0x135, whose low byte 0x35 is the character 5, so a parser that
  // cut characters to bytes before testing them would accept it.
  struct Case {
    const char* what;
    AddressList addresses;
  } cases[] = {
      {"no adapters", {}},
      {"loopback only", {L"00:00:00:00:00:00"}},
      {"first address does not parse, later ones would", {L"00:11:22:33:44:5g", L"00:11:22:33:44:55"}},
      {"first non-zero address does not parse",
       {L"00:00:00:00:00:00", L"bad", L"00:11:22:33:44:55"}},
      {"empty text", {L"", L"00:11:22:33:44:55"}},
      {"one-digit number", {L"0:11:22:33:44:55"}},
      {"three-digit number", {L"000:11:22:33:44:55"}},
      {"dashes", {L"00-11-22-33-44-55"}},
      {"five numbers", {L"00:11:22:33:44"}},
      {"sixth number short", {L"00:11:22:33:44:5"}},
      {"blank inside", {L"00:11: 2:33:44:55"}},
      {"wide digit", {WideString(L"00:11:22:33:44:5") + static_cast<wchar_t>(0x135)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Assigned afresh for each case, which also drops anything an earlier case left behind.
    script_ = {0x3C, 0x11, 0x22, 0x33, 0x44, 0x55};
    const int callsBefore = randomCalls_;
    const Guid guid = Next(c.addresses);
    const int callsForThisGuid = randomCalls_ - callsBefore;
    // The first generation of the fixture also draws the clock sequence.
    EXPECT_EQ(callsForThisGuid, callsBefore == 0 ? 8 : 6);
    EXPECT_GE(guid.node[0], 0x80);
    // In the first case the clock sequence uses up 0x3C and 0x11, so the node starts at 0x22 and
    // ends with two fallback values. The exact bytes can be compared from the second case on.
    if (callsBefore != 0) {
      const uint8_t expected[6] = {0x80 | 0x3C, 0x11, 0x22, 0x33, 0x44, 0x55};
      for (int i = 0; i < 6; ++i) EXPECT_EQ(guid.node[i], expected[i]) << "node byte " << i;
    }
  }
}

TEST(GuidGeneratorParse, HardwareAddressText) {
  uint8_t node[6] = {};
  EXPECT_TRUE(ParseHardwareAddress(L"A0:b1:C2:d3:E4:f5", node));
  const uint8_t expected[6] = {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5};
  // Compared before the failing calls, which get the same array; nothing is asserted about its
  // content after a failed parse.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(node[i], expected[i]);
  EXPECT_FALSE(ParseHardwareAddress(L"A0:b1:C2:d3:E4:", node));
  EXPECT_FALSE(ParseHardwareAddress(L"A0:b1:C2:d3:E4", node));
  EXPECT_FALSE(ParseHardwareAddress(L"A0;b1:C2:d3:E4:f5", node));
}

TEST_F(GuidGeneratorTest, VersionVariantAndStrictlyIncreasingTimestamps) {
  timespec before{};
  ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &before), 0);
  uint64_t previous = 0;
  // No ticks are scripted, so this runs on the real clock, where calls can follow each other
  // within one 100-ns tick and must still give different timestamps.
  for (int i = 0; i < 2000; ++i) {
    const Guid guid = Next();
    ExpectVersion1(guid);
    const uint64_t timestamp = TimestampOf(guid);
    ASSERT_GT(timestamp, previous) << "generation " << i;
    previous = timestamp;
  }
  timespec after{};
  ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &after), 0);

  // The timestamps count 100 ns from 1582-10-15; 12219292800 s lie between
  // that day and 1970-01-01. Allow one second for the clocks' rounding.
  const uint64_t kGregorianToUnix = 12219292800;
  // Checking the last timestamp against the wall clock catches a wrong epoch or unit, which the
  // increasing order alone would not show.
  const uint64_t lastSeconds = previous / 10000000;
  EXPECT_GE(lastSeconds + 1, kGregorianToUnix + static_cast<uint64_t>(before.tv_sec));
  EXPECT_LE(lastSeconds, kGregorianToUnix + static_cast<uint64_t>(after.tv_sec) + 1);
}

TEST_F(GuidGeneratorTest, WaitsUntilTheClockMovesPastTheLastTimestamp) {
  ticks_ = {1000, 1000};  // the first generation sets last one tick back
  const Guid first = Next();
  EXPECT_EQ(tickReads_, 2);
  EXPECT_EQ(TimestampOf(first), TimestampAt(1000));

  // The last timestamp stands at tick 1000, so three readings are refused and the fourth is taken:
  // 2 + 4 = 6 readings in all.
  ticks_ = {1000, 1000, 1000, 1001};
  const Guid second = Next();
  EXPECT_EQ(tickReads_, 6) << "read again while the tick equals the last one";
  EXPECT_EQ(TimestampOf(second), TimestampAt(1001));
  // Waiting for the clock is no reason to change the sequence; a backward step is.
  EXPECT_EQ(ClockSequenceOf(second), ClockSequenceOf(first));
}

TEST_F(GuidGeneratorTest, BackwardStepAdvancesTheClockSequence) {
  script_ = {0x3F, 0xFF};  // clock sequence 0x3FFF: the next step wraps
  ticks_ = {5000, 5000};
  const Guid first = Next();
  ASSERT_EQ(ClockSequenceOf(first), 0x3FFF);

  // One reading is enough: the state is already set up, and an earlier tick is accepted at once
  // instead of being waited out.
  ticks_ = {4000};  // earlier than the last timestamp
  const Guid second = Next();
  EXPECT_EQ(ClockSequenceOf(second), 0) << "incremented modulo 0x4000";
  EXPECT_EQ(TimestampOf(second), TimestampAt(4000));
  // 0x3FFF + 1 is 0x4000; if that carry reached the high byte, 0x40 together with 0x80 would give
  // 0xC0 and spoil the variant.
  ExpectVersion1(second);

  // The last timestamp has followed the clock back to 4000, so 4001 counts as forward. Measured
  // against 5000 it would step the sequence to 1.
  ticks_ = {4001};
  const Guid third = Next();
  EXPECT_EQ(ClockSequenceOf(third), 0) << "a forward step keeps it";
  EXPECT_EQ(TimestampOf(third), TimestampAt(4001));
}

TEST_F(GuidGeneratorTest, StateAnchorsTheMonotonicClockToUtc) {
  // start is UTC since 1601 in 100-ns units; anchor + ticks reads the same.
  const int64_t k1601ToUnix = 11644473600;
  timespec now{};
  ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &now), 0);
  EXPECT_LE(state_.start / 10000000, k1601ToUnix + now.tv_sec);
  // The fixture made the state shortly before this body ran: one second covers the truncating
  // division, and 60 seconds a slow start.
  EXPECT_GE(state_.start / 10000000 + 1, k1601ToUnix + now.tv_sec - 60);
  const int64_t reading =
      state_.anchor + static_cast<int64_t>(state_.clock.Ticks(100));
  EXPECT_GE(reading, state_.start);
  EXPECT_EQ(state_.last, 0);
}

// A host whose interface list holds the given adapters, each with one
// AF_PACKET entry and its hardware address, and no IP addresses.
class FakeAdapters : public internal::HostInfoSystem {
public:
  struct Adapter {
    std::string name;
    uint8_t hardwareAddress[6];
  };

  // The vectors get their final size here and are not resized later, so the pointers between them
  // that GetInterfaceAddresses hands out stay valid as long as this object lives.
  explicit FakeAdapters(std::vector<Adapter> adapters)
      : adapters_(std::move(adapters)), links_(adapters_.size()), entries_(adapters_.size()) {}

  int GetHostName(char* buffer, size_t size) override {
    std::snprintf(buffer, size, "guid-generator-test");
    return 0;
  }
  void ResolveHostName(const char*, std::vector<IPAddress>*, std::vector<NarrowString>*) override {}

  int GetInterfaceAddresses(ifaddrs** list) override {
    for (size_t i = 0; i < adapters_.size(); ++i) {
      links_[i] = sockaddr_ll{};
      // This family makes HostInfo ask ReadHardwareAddress for the adapter by name; the address
      // fields of the entry itself stay zero.
      links_[i].sll_family = AF_PACKET;
      entries_[i] = ifaddrs{};
      entries_[i].ifa_name = const_cast<char*>(adapters_[i].name.c_str());
      entries_[i].ifa_addr = reinterpret_cast<sockaddr*>(&links_[i]);
      entries_[i].ifa_next = i + 1 < adapters_.size() ? &entries_[i + 1] : nullptr;
    }
    *list = entries_.empty() ? nullptr : &entries_[0];
    return 0;
  }
  // The list nodes belong to entries_, so there is nothing to release.
  void FreeInterfaceAddresses(ifaddrs*) override {}
  // HostInfo abandons a refresh when the descriptor is negative. This one reaches just the
  // overrides below, which ignore it, so no real descriptor is touched.
  int OpenDatagramSocket() override { return 1000; }
  int CloseSocket(int) override { return 0; }

  int ReadHardwareAddress(int, ifreq* request) override {
    for (const Adapter& adapter : adapters_) {
      if (adapter.name == request->ifr_name) {
        request->ifr_hwaddr.sa_family = ARPHRD_ETHER;
        std::memcpy(request->ifr_hwaddr.sa_data, adapter.hardwareAddress, 6);
        return 0;
      }
    }
    // HostInfo takes a nonzero result as an adapter without a readable hardware address.
    errno = ENODEV;
    return -1;
  }

private:
  // Declared first because the constructor sizes the other two vectors from it, after the
  // parameter has been moved from.
  std::vector<Adapter> adapters_;
  std::vector<sockaddr_ll> links_;
  std::vector<ifaddrs> entries_;
};

// Puts a HostInfo over FakeAdapters in place of the process-wide instance
// (its configuration file does not exist: the default lifetime) and puts
// the previous instance back afterwards.
class ScopedFakeHost {
public:
  explicit ScopedFakeHost(std::vector<FakeAdapters::Adapter> adapters)
      : previous_(internal::ExchangeInstanceForTesting(std::make_unique<HostInfo>(
            true, dir_.Join("pathwyre.ini").c_str(),
            std::make_unique<FakeAdapters>(std::move(adapters))))) {}
  // The exchange returns the fake instance, which is destroyed at the end of this statement. A
  // reference got from GetInstance inside the scope must not be used after it.
  ~ScopedFakeHost() { internal::ExchangeInstanceForTesting(std::move(previous_)); }
  ScopedFakeHost(const ScopedFakeHost&) = delete;
  ScopedFakeHost& operator=(const ScopedFakeHost&) = delete;

private:
  // Declared before previous_, whose initialiser already needs the directory's path.
  ka::test::TempDir dir_;
  std::unique_ptr<HostInfo> previous_;
};

// The tests that use the process-wide generator.

TEST(GenerateGuid, LeavesRandAloneAndTakesTheProcessWideHostInfo) {
  const unsigned kSeed = 20240611;
  std::srand(kSeed);
  // Eight draws match what a first generation with a random node takes, two for the clock sequence
  // and six for the node. After reseeding, the same numbers must still come.
  int draws[8];
  for (int& draw : draws) draw = std::rand();
  std::srand(kSeed);

  Guid first;
  {
    ScopedFakeHost host({{"lo", {0, 0, 0, 0, 0, 0}}});  // loopback only: a random node
    first = GenerateGuid();
  }
  ExpectVersion1(first);
  EXPECT_GE(first.node[0], 0x80);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(std::rand(), draws[i]) << "rand() draw " << i;

  Guid second;
  {
    // eth1 is listed before ETH0 on purpose: HostInfo sorts names by their upper-case letters and
    // drops the all-zero address, so ETH0 has to supply the node.
    ScopedFakeHost host({{"lo", {0, 0, 0, 0, 0, 0}},
                         {"eth1", {0x02, 0x00, 0x00, 0x00, 0x00, 0x02}},
                         {"ETH0", {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}}});
    second = GenerateGuid();
  }
  ExpectVersion1(second);
  const uint8_t eth0[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(second.node[i], eth0[i]) << "node byte " << i;
  // Swapping the HostInfo leaves the generator's state alone, so sequence and time carry on from
  // the first Guid.
  EXPECT_EQ(ClockSequenceOf(second), ClockSequenceOf(first));
  EXPECT_GT(TimestampOf(second), TimestampOf(first));
}

// The clock sequence and node that a child process's first GenerateGuid
// gives, with only a loopback adapter (so that the node is random).
std::pair<uint16_t, std::vector<uint8_t>> DrawInChild() {
  int fds[2];
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this function
  // has to return one.
  EXPECT_EQ(pipe(fds), 0);
  const int status = ka::test::RunInChild([&] {
    ScopedFakeHost host({{"lo", {0, 0, 0, 0, 0, 0}}});
    const Guid guid = GenerateGuid();
    // The child has its own copy of memory, so the Guid travels back as raw bytes through the
    // pipe; the lambda's result reports whether the write was complete.
    return write(fds[1], &guid, sizeof guid) == static_cast<ssize_t>(sizeof guid) ? 0 : 1;
  });
  // The parent's write end must be closed before reading: if the child wrote nothing, read then
  // returns 0 instead of blocking forever.
  close(fds[1]);
  Guid guid;
  EXPECT_EQ(read(fds[0], &guid, sizeof guid), static_cast<ssize_t>(sizeof guid));
  close(fds[0]);
  EXPECT_EQ(ka::test::ExitCode(status), 0);
  // The timestamp is left out, since it would make two Guids differ even if the processes shared
  // sequence and node.
  return {ClockSequenceOf(guid), std::vector<uint8_t>(guid.node, guid.node + 6)};
}

// Every process draws its own clock sequence and random node, also a child
// forked after its parent has generated (it inherits the parent's state).
TEST(GenerateGuid, EveryProcessDrawsItsOwnClockSequenceAndNode) {
  uint16_t parentSequence;
  {
    ScopedFakeHost host({{"lo", {0, 0, 0, 0, 0, 0}}});
    // Generating here first gives the children a state that is already in use to inherit.
    parentSequence = ClockSequenceOf(GenerateGuid());
  }
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> draws;
  bool anyOwnSequence = false;
  for (int child = 0; child < 4; ++child) {
    // Set in the parent before each fork, so a generator that drew from rand() would give every
    // child the same pair and fail the comparison below.
    std::srand(1);  // the same rand() state in every child
    draws.push_back(DrawInChild());
    // A single child may match the parent by chance, one time in 16384, so one differing child is
    // enough.
    anyOwnSequence |= draws.back().first != parentSequence;
  }
  // Each pair holds 14 + 47 random bits, and four 14-bit draws all equal to
  // the parent's are one chance in 2^56: equality is a fault, not chance.
  EXPECT_TRUE(anyOwnSequence) << "the children kept the parent's clock sequence";
  for (size_t i = 0; i < draws.size(); ++i)
    for (size_t j = i + 1; j < draws.size(); ++j) EXPECT_NE(draws[i], draws[j]) << i << " " << j;
}

}  // namespace
}  // namespace ka::tav::osdep
