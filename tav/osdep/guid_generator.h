// Time-based (version 1, RFC 4122) identifiers for the store's files.
//
// GenerateGuid builds each Guid from a 100-ns timestamp, a 14-bit clock
// sequence and a node: the first hardware address of the process-wide
// HostInfo adapter list, or six random bytes (the first with its top bit,
// 0x80, set) when there is none or it does not parse. Timestamps handed out
// by one process strictly increase: a call waits, yielding the processor,
// until the monotonic clock has moved past the last one.
//
// Thread-safety: the process-wide state is created once, thread-safely, on
// first use. After that the last timestamp and the clock sequence are read
// and written without a lock, so callers serialise GenerateGuid (the store
// calls it only while it holds its repository mutex). The node lookup takes
// the HostInfo lock by itself. GenerateGuid reports no error: a missing or
// unreadable adapter address gives a random node, a failed monotonic-clock
// reading counts as 0 ticks. Random numbers (the clock sequence drawn at the
// first call of each process, a forked child included, and a random node)
// come from the kernel
// (getrandom); the process's own rand() state is left alone, as it belongs
// to the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "tav/guid.h"
#include "tav/monotonic_clock.h"
#include "tav/string_base.h"

namespace ka::tav::osdep {

// A new version-1 Guid. Callers serialise their calls (see above).
Guid GenerateGuid();

// The pieces behind GenerateGuid, for its tests only: production code calls
// GenerateGuid, which uses the process-wide state, HostInfo and
// KernelRandom.
namespace guid_generator_internal {

using RandomSource = std::function<int()>;
using HardwareAddressSource = std::function<std::vector<WideString>()>;
// The monotonic clock in 100-ns ticks.
using TickSource = std::function<uint64_t()>;

// Nanoseconds per timestamp unit.
constexpr uint32_t kTickNanoseconds = 100;

// The generator's process-wide state. Construction reads the clocks: start
// is the UTC time in 100-ns intervals since 1601-01-01, anchor is start minus
// the monotonic tick count, so that anchor + ticks is the current time.
struct GuidGeneratorState {
  GuidGeneratorState();

  MonotonicClock clock;
  int64_t start;
  int64_t anchor;
  int64_t last = 0;  // the last timestamp handed out; 0 = none yet
  uint16_t clockSequence = 0;  // low 14 bits used
};

// 32 random bits from the kernel's random source, without waiting for it at
// early boot (then a mix of the clocks and the process id stands in).
int KernelRandom();

// One generation on `state`, reading the time as state.anchor + ticks():
// the node comes from the first entry of hardwareAddresses() that is not
// "00:00:00:00:00:00", or from random() when there is none or it does not
// parse. GenerateGuid passes state.clock.Ticks(kTickNanoseconds).
Guid Generate(GuidGeneratorState& state, const TickSource& ticks,
              const HardwareAddressSource& hardwareAddresses, const RandomSource& random);

// Reads "xx:xx:xx:xx:xx:xx" (hexadecimal digits of either case, characters
// after the sixth number ignored) into node. False, node unspecified, if the
// text does not start with that form.
bool ParseHardwareAddress(const WideString& text, uint8_t (&node)[6]);

// 100-ns intervals from 1582-10-15 (the RFC 4122 epoch) to 1601-01-01.
constexpr int64_t kGregorianTo1601 = 5748192000000000;

}  // namespace guid_generator_internal

}  // namespace ka::tav::osdep
