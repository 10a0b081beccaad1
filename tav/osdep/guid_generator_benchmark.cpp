// Identifier generation: GenerateGuid against libuuid's uuid_generate_time,
// 100000 identifiers each, in one run, and the ratio of their rates.
//
// GenerateGuid runs as the store calls it: the process-wide HostInfo exists
// and its adapter cache is refreshed only when its lifetime has passed (one
// warm-up call before the measurement creates both). libuuid keeps its clock
// state in a locked file (or asks uuidd), which is what it pays per call.
#include <benchmark/benchmark.h>
#include <uuid/uuid.h>

#include <cstdio>
#include <map>
#include <string>

#include "tav/guid.h"
#include "tav/osdep/guid_generator.h"
#include "tav/string_base.h"

namespace {

constexpr int64_t kIdentifiers = 100000;

void BM_GenerateGuid(benchmark::State& state) {
  ka::tav::osdep::GenerateGuid();  // HostInfo and the adapter cache in place
  for (auto _ : state) {
    ka::tav::Guid guid = ka::tav::osdep::GenerateGuid();
    benchmark::DoNotOptimize(guid);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GenerateGuid)->Iterations(kIdentifiers)->Unit(benchmark::kMicrosecond);

void BM_UuidGenerateTime(benchmark::State& state) {
  uuid_t warmUp;
  uuid_generate_time(warmUp);
  for (auto _ : state) {
    uuid_t uuid;
    uuid_generate_time(uuid);
    benchmark::DoNotOptimize(uuid);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UuidGenerateTime)->Iterations(kIdentifiers)->Unit(benchmark::kMicrosecond);

// Prints as usual and keeps each benchmark's seconds per identifier.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.iterations > 0 && !run.error_occurred) {
        secondsPerItem[run.run_name.function_name] =
            run.real_accumulated_time / static_cast<double>(run.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> secondsPerItem;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto ours = reporter.secondsPerItem.find("BM_GenerateGuid");
  const auto libuuid = reporter.secondsPerItem.find("BM_UuidGenerateTime");
  if (ours != reporter.secondsPerItem.end() && libuuid != reporter.secondsPerItem.end() &&
      ours->second > 0) {
    const double ratio = libuuid->second / ours->second;
    std::printf("GenerateGuid: %.3f us per identifier, uuid_generate_time: %.3f us\n",
                ours->second * 1e6, libuuid->second * 1e6);
    std::printf("a generated identifier: %ls\n", ka::tav::osdep::GenerateGuid().ToString().CStr());
    std::printf("rate ratio GenerateGuid / uuid_generate_time: %.1fx (goal: at least 5x) %s\n",
                ratio, ratio >= 5.0 ? "met" : "NOT MET");
  }
  return 0;
}
