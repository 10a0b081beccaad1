// An uncontended Lock/Unlock pair of the named mutex against the bare
// flock(LOCK_EX)/flock(LOCK_UN) pair on the same backing file, in one run.
// Prints the ratio; the goal is at most 1.5.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/file.h>
#include <unistd.h>

#include "tav/osdep/named_mutex.h"

namespace {

using ka::tav::WideString;
using ka::tav::osdep::Mutex;

const WideString kName(L"CertificateRepositoryMutex");
std::string g_sharedDir;  // a fresh KATAVTMPSHAREDFILEDIR for this run

std::string BackingFile() { return g_sharedDir + "/mutex/CertificateRepositoryMutex"; }

void BM_NamedMutexLockUnlock(benchmark::State& state) {
  Mutex mutex(kName);
  for (auto _ : state) {
    mutex.Lock();
    mutex.Unlock();
  }
}
BENCHMARK(BM_NamedMutexLockUnlock);

void BM_BareFlockPair(benchmark::State& state) {
  Mutex mutex(kName);  // the same directory and file as above
  int fd = open(BackingFile().c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    state.SkipWithError("cannot open the backing file");
    return;
  }
  for (auto _ : state) {
    flock(fd, LOCK_EX);
    flock(fd, LOCK_UN);
  }
  close(fd);
}
BENCHMARK(BM_BareFlockPair);

// Keeps the time per iteration of every run while printing as usual.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  double TimeOf(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }

private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/kacredbox-bench-XXXXXX";
  const char* base = mkdtemp(pattern);
  if (base == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  g_sharedDir = std::string(base) + "/shared";
  setenv("KATAVTMPSHAREDFILEDIR", g_sharedDir.c_str(), 1);

  benchmark::Initialize(&argc, argv);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  double named = reporter.TimeOf("BM_NamedMutexLockUnlock");
  double bare = reporter.TimeOf("BM_BareFlockPair");
  if (named > 0 && bare > 0)
    std::printf("named mutex Lock/Unlock vs bare flock pair: %.2fx (goal: at most 1.5x)\n", named / bare);

  unlink(BackingFile().c_str());
  rmdir((g_sharedDir + "/mutex").c_str());
  rmdir(g_sharedDir.c_str());
  rmdir(base);
  benchmark::Shutdown();
  return 0;
}
