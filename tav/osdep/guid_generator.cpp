#include "tav/osdep/guid_generator.h"

#include <pthread.h>
#include <sched.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tav/osdep/host_info.h"
#include "tav/timestamp.h"

namespace ka::tav::osdep {

namespace guid_generator_internal {

namespace {

// Seconds from 1601-01-01 to 1904-01-01, the Timestamp epoch.
constexpr int64_t k1601To1904 = 9561628800;

// Signed sum without the undefined behaviour of an overflow: wraps.
int64_t WrappingAdd(int64_t a, uint64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + b);
}

int64_t ReadStart() {
  const Timestamp since1601 = Timestamp::Now() + Timestamp::FromParts(k1601To1904, 0);
  return (since1601 * Timestamp(10000000u)).Truncate();
}


int HexDigitValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// The text has no letters, so the exact comparison equals one that ignores
// case, without the locale's case mapping.
bool IsZeroAddress(const WideString& text) {
  return text.Compare(L"00:00:00:00:00:00") == 0;
}

void ChooseNode(const HardwareAddressSource& hardwareAddresses, const RandomSource& random,
                uint8_t (&node)[6]) {
  for (const WideString& address : hardwareAddresses()) {
    if (IsZeroAddress(address)) continue;
    // Only the first usable entry is tried.
    if (ParseHardwareAddress(address, node)) return;
    break;
  }
  node[0] = static_cast<uint8_t>(0x80 | (random() & 0x7F));
  for (int i = 1; i < 6; ++i) node[i] = static_cast<uint8_t>(random() & 0xFF);
}

}  // namespace

GuidGeneratorState::GuidGeneratorState()
    : clock(), start(ReadStart()), anchor(WrappingAdd(start, 0 - clock.Ticks(kTickNanoseconds))) {}

bool ParseHardwareAddress(const WideString& text, uint8_t (&node)[6]) {
  const wchar_t* p = text.CStr();
  const wchar_t* const end = p + text.Length();
  for (int i = 0; i < 6; ++i) {
    if (i > 0) {
      if (p == end || *p != L':') return false;
      ++p;
    }
    if (end - p < 2) return false;
    const int high = HexDigitValue(p[0]);
    const int low = HexDigitValue(p[1]);
    if (high < 0 || low < 0) return false;
    node[i] = static_cast<uint8_t>(high << 4 | low);
    p += 2;
  }
  return true;
}

Guid Generate(GuidGeneratorState& state, const TickSource& ticks,
              const HardwareAddressSource& hardwareAddresses, const RandomSource& random) {
  auto readTime = [&] { return WrappingAdd(state.anchor, ticks()); };
  if (state.last == 0) {
    const uint32_t r1 = static_cast<uint32_t>(random());
    const uint32_t r2 = static_cast<uint32_t>(random());
    state.clockSequence = static_cast<uint16_t>(((r1 << 8) | (r2 & 0xFF)) & 0x3FFF);
    state.last = WrappingAdd(readTime(), ~uint64_t{0});  // one tick back
  }
  // Wait for the next tick; it is 100 ns away at most, so yield, not sleep.
  int64_t time = readTime();
  while (time == state.last) {
    sched_yield();
    time = readTime();
  }
  if (time < state.last) state.clockSequence = (state.clockSequence + 1) % 0x4000;
  state.last = time;

  const uint64_t timestamp = static_cast<uint64_t>(time) + kGregorianTo1601;
  Guid guid;
  guid.time_low = static_cast<uint32_t>(timestamp);
  guid.time_mid = static_cast<uint16_t>(timestamp >> 32);
  guid.time_hi_and_version = static_cast<uint16_t>(((timestamp >> 48) & 0x0FFF) | 0x1000);
  guid.clock_seq_hi_and_reserved = static_cast<uint8_t>(0x80 | (state.clockSequence >> 8));
  guid.clock_seq_low = static_cast<uint8_t>(state.clockSequence & 0xFF);
  ChooseNode(hardwareAddresses, random, guid.node);
  return guid;
}

namespace {

// splitmix64's finaliser: spreads every input bit over the whole result.
uint64_t Mix(uint64_t value) {
  value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9u;
  value = (value ^ (value >> 27)) * 0x94D049BB133111EBu;
  return value ^ (value >> 31);
}

uint64_t ClockNanoseconds(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// Used only while the kernel's pool is not yet initialised (early boot) or
// getrandom is missing: the clocks and the process id still set processes
// apart. A counter keeps successive values of one process apart.
uint32_t FallbackRandom() {
  static uint64_t counter = 0;
  const uint64_t seed = ClockNanoseconds(CLOCK_REALTIME) ^ Mix(ClockNanoseconds(CLOCK_MONOTONIC)) ^
                        Mix(static_cast<uint64_t>(::getpid()) << 32 | ++counter);
  return static_cast<uint32_t>(Mix(seed));
}

}  // namespace

int KernelRandom() {
  uint32_t value = 0;
  ssize_t got;
  do {
    // Non-blocking: a store import at early boot must not wait for entropy,
    // and uniqueness needs no secret.
    got = ::getrandom(&value, sizeof value, GRND_NONBLOCK);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof value)) value = FallbackRandom();
  int result;
  std::memcpy(&result, &value, sizeof result);
  return result;
}

}  // namespace guid_generator_internal

Guid GenerateGuid() {
  using namespace guid_generator_internal;
  static GuidGeneratorState state;  // thread-safe one-time initialisation
  // A forked child would go on with its parent's clock sequence and, at the
  // same tick, hand out the same identifiers: it draws its own. (glibc drops
  // the handler when the library is unloaded.)
  static const int forkHandler = ::pthread_atfork(nullptr, nullptr, [] { state.last = 0; });
  static_cast<void>(forkHandler);
  return Generate(
      state, [] { return state.clock.Ticks(kTickNanoseconds); },
      [] { return HostInfo::GetInstance(true).GetHardwareAddresses(); }, KernelRandom);
}

}  // namespace ka::tav::osdep
