// Appending single elements to a NarrowString against std::string::push_back,
// in the same run, two ways:
// - Fresh: each iteration builds a new string of `length` elements, one at a
//   time, so the allocation policy counts (a NarrowString allocates at
//   construction and has no inline buffer; std::string keeps up to 15 bytes
//   inline).
// - Reused: one string is emptied without giving back its buffer and
//   refilled, which measures the append itself.
// Prints the time ratio per case (goal: NarrowString within 1.5x).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tav/string_base.h"

namespace {

void NarrowStringAppend(benchmark::State& state) {
  const auto length = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    ka::tav::NarrowString s;
    for (uint32_t i = 0; i < length; ++i) s += static_cast<char>('a' + (i & 15));
    benchmark::DoNotOptimize(s.CStr());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * length);
}

void StdStringPushBack(benchmark::State& state) {
  const auto length = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    std::string s;
    for (uint32_t i = 0; i < length; ++i) s.push_back(static_cast<char>('a' + (i & 15)));
    benchmark::DoNotOptimize(s.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * length);
}

void NarrowStringAppendReused(benchmark::State& state) {
  const auto length = static_cast<uint32_t>(state.range(0));
  ka::tav::NarrowString s;
  for (auto _ : state) {
    s.Clear(false);
    for (uint32_t i = 0; i < length; ++i) s += static_cast<char>('a' + (i & 15));
    benchmark::DoNotOptimize(s.CStr());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * length);
}

void StdStringPushBackReused(benchmark::State& state) {
  const auto length = static_cast<uint32_t>(state.range(0));
  std::string s;
  for (auto _ : state) {
    s.clear();
    for (uint32_t i = 0; i < length; ++i) s.push_back(static_cast<char>('a' + (i & 15)));
    benchmark::DoNotOptimize(s.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * length);
}

BENCHMARK(NarrowStringAppend)->Arg(16)->Arg(1024)->Arg(1 << 20);
BENCHMARK(StdStringPushBack)->Arg(16)->Arg(1024)->Arg(1 << 20);
BENCHMARK(NarrowStringAppendReused)->Arg(16)->Arg(1024)->Arg(1 << 20);
BENCHMARK(StdStringPushBackReused)->Arg(16)->Arg(1024)->Arg(1 << 20);

// Keeps the time per iteration of every run, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    PrintRatios("NarrowStringAppend/", "StdStringPushBack/", "fresh");
    PrintRatios("NarrowStringAppendReused/", "StdStringPushBackReused/", "reused");
  }

private:
  void PrintRatios(const std::string& prefix, const std::string& referencePrefix,
                   const char* kind) const {
    for (const auto& [name, time] : times_) {
      if (name.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string argument = name.substr(prefix.size());
      auto reference = times_.find(referencePrefix + argument);
      if (reference == times_.end() || reference->second <= 0) continue;
      std::printf("ratio NarrowString/std::string, %s, %s elements: %.2f (goal <= 1.50)\n",
                  kind, argument.c_str(), time / reference->second);
    }
  }


private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
