#include "bench/interleaved_groups.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <unistd.h>
#include <utility>

namespace ka::bench {
namespace {

// The counter by which a group's run names the sample it recorded.
constexpr const char* kSampleCounter = "sample";

// Google Benchmark's default --benchmark_min_time, in seconds.
constexpr double kDefaultMinTimeSeconds = 0.5;

// Rounds after each of which the batches are sized again, by the fastest
// operation of each member so far: a first operation is often slower (cold
// caches, first use).
constexpr int kSizingRounds = 2;

// Only a member this many times faster than the slowest runs batches of
// more than one operation. Operations in a row run warmer than operations
// between other members' (caches, the page cache), so members of similar
// cost each run one per round, alike.
constexpr double kBatchedBelow = 4;

// No batch grows beyond this many operations, whatever the times.
constexpr int kLongestBatch = 100000;

double RealNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double CpuNow() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void Add(Measured& total, const Measured& batch) {
  total.realSeconds += batch.realSeconds;
  total.cpuSeconds += batch.cpuSeconds;
  total.operations += batch.operations;
  for (const auto& [name, value] : batch.counters) total.counters[name] = value;
}

double PerOperation(double seconds, int64_t operations) {
  return operations > 0 ? seconds / static_cast<double>(operations) : 0;
}

double Mean(const std::vector<double>& values) {
  double sum = 0;
  for (double value : values) sum += value;
  return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The sample standard deviation, as Google Benchmark computes it.
double StandardDeviation(const std::vector<double>& values) {
  if (values.size() < 2) return 0;
  double mean = Mean(values);
  double squares = 0;
  for (double value : values) squares += (value - mean) * (value - mean);
  return std::sqrt(squares / static_cast<double>(values.size() - 1));
}

double Variation(const std::vector<double>& values) {
  double mean = Mean(values);
  return mean == 0 ? 0 : StandardDeviation(values) / mean;
}

struct Statistic {
  const char* name;
  double (*compute)(const std::vector<double>&);
  benchmark::StatisticUnit unit;
};

double MedianOf(const std::vector<double>& values) { return Median(values); }

constexpr Statistic kStatistics[] = {
    {"mean", Mean, benchmark::kTime},
    {"median", MedianOf, benchmark::kTime},
    {"stddev", StandardDeviation, benchmark::kTime},
    {"cv", Variation, benchmark::kPercentage},
};

// A row of `run` under the member's name, without the group's settings.
benchmark::BenchmarkReporter::Run MemberRow(const benchmark::BenchmarkReporter::Run& run, const std::string& name) {
  benchmark::BenchmarkReporter::Run row = run;
  row.run_name.function_name = name;
  row.run_name.min_time.clear();
  row.run_name.min_warmup_time.clear();
  row.run_name.time_type.clear();
  row.counters.clear();
  return row;
}

// The aggregate rows of a member's repetitions, as Google Benchmark makes
// them: times per operation (the console divides by the iterations, here
// the number of repetitions), percentages as fractions. `first` is a copy,
// as it may be one of `rows`.
void AppendAggregates(benchmark::BenchmarkReporter::Run first, const std::vector<double>& real,
                      const std::vector<double>& cpu,
                      const std::map<std::string, std::vector<double>>& counters,
                      std::vector<benchmark::BenchmarkReporter::Run>& rows) {
  auto repetitions = static_cast<double>(real.size());
  for (const Statistic& statistic : kStatistics) {
    benchmark::BenchmarkReporter::Run row = first;
    row.run_type = benchmark::BenchmarkReporter::Run::RT_Aggregate;
    row.aggregate_name = statistic.name;
    row.aggregate_unit = statistic.unit;
    row.repetition_index = benchmark::BenchmarkReporter::Run::no_repetition_index;
    row.iterations = static_cast<benchmark::IterationCount>(real.size());
    double scale = statistic.unit == benchmark::kTime ? repetitions : 1;
    row.real_accumulated_time = statistic.compute(real) * scale;
    row.cpu_accumulated_time = statistic.compute(cpu) * scale;
    for (const auto& [name, values] : counters) row.counters[name] = statistic.compute(values);
    rows.push_back(std::move(row));
  }
}

// The text after "--benchmark_<name>=" in argv, or null.
const char* FlagValue(int argc, char** argv, const char* name) {
  std::string prefix = std::string("--benchmark_") + name + "=";
  const char* value = nullptr;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) value = argv[i] + prefix.size();
  return value;
}

}  // namespace

void Stopwatch::Start() {
  real_ = RealNow();
  cpu_ = CpuNow();
}

void Stopwatch::Stop(Measured& into) const {
  into.cpuSeconds += CpuNow() - cpu_;
  into.realSeconds += RealNow() - real_;
}

Group::Group(std::string name, std::vector<Member> members, std::vector<size_t> turns)
    : name_(std::move(name)), members_(std::move(members)), turns_(std::move(turns)), batches_(members_.size(), 1),
      fastest_(members_.size(), 0) {
  if (turns_.empty())
    for (size_t member = 0; member < members_.size(); ++member) turns_.push_back(member);
  std::vector<size_t> sorted = turns_;
  std::sort(sorted.begin(), sorted.end());
  for (size_t member = 0; member < sorted.size(); ++member)
    if (sorted.size() != members_.size() || sorted[member] != member)
      throw std::invalid_argument("the turns of group " + name_ + " are not one of each member");
}

benchmark::internal::Benchmark* Group::Register(double minTimeSeconds, int repetitions) {
  longestBatchSeconds_ = minTimeSeconds;
  return benchmark::RegisterBenchmark(name_.c_str(), [this](benchmark::State& state) { Rounds(state); })
      ->UseManualTime()
      ->MinTime(minTimeSeconds)
      ->Repetitions(repetitions)
      ->ReportAggregatesOnly(false);
}

const std::vector<Measured>* Group::Sample(double index) const {
  if (!(index >= 0) || index >= static_cast<double>(samples_.size())) return nullptr;
  return &samples_[static_cast<size_t>(index)];
}

bool Group::Round(std::vector<Measured>& sample, benchmark::State& state) {
  for (size_t step = 0; step < members_.size(); ++step) {
    size_t member = turns_[reversed_ ? members_.size() - 1 - step : step];
    Measured batch = members_[member].run(batches_[member]);
    if (!batch.error.empty()) {
      state.SkipWithError((members_[member].name + ": " + batch.error).c_str());
      return false;
    }
    Add(sample[member], batch);
    double each = PerOperation(batch.realSeconds, batch.operations);
    if (rounds_ < kSizingRounds && (rounds_ == 0 || each < fastest_[member])) fastest_[member] = each;
  }
  reversed_ = !reversed_;
  if (++rounds_ <= kSizingRounds) SizeBatches();
  return true;
}

void Group::Rounds(benchmark::State& state) {
  std::vector<Measured> sample(members_.size());
  for (auto _ : state) {
    std::vector<Measured> before = sample;
    bool first = rounds_ == 0;
    if (!Round(sample, state)) break;
    // The timed work of the member that got least in this round: the
    // repetition lasts until every member has had the minimum time. The
    // group's first round ran single operations; it counts what its members
    // will get with the batches sized after it, or a fast member's single
    // operation would make Google Benchmark ask for far more rounds than
    // its batches need.
    double least = -1;
    for (size_t member = 0; member < sample.size(); ++member) {
      double batch = first ? fastest_[member] * batches_[member]
                           : sample[member].realSeconds - before[member].realSeconds;
      least = least < 0 ? batch : std::min(least, batch);
    }
    state.SetIterationTime(std::max(least, 0.0));
  }
  state.counters[kSampleCounter] = static_cast<double>(samples_.size());
  samples_.push_back(std::move(sample));
}

void Group::SizeBatches() {
  double slowest = *std::max_element(fastest_.begin(), fastest_.end());
  for (size_t member = 0; member < fastest_.size(); ++member) {
    double each = fastest_[member];
    batches_[member] = 1;
    if (!(each > 0) || slowest < kBatchedBelow * each) continue;
    // Rounded up, so that a batch capped by the minimum time reaches it; the
    // allowance keeps an exact quotient from rounding up.
    double wanted = std::ceil(std::min(slowest, std::max(longestBatchSeconds_, each)) / each - 1e-6);
    batches_[member] = static_cast<int>(std::clamp(wanted, 1.0, static_cast<double>(kLongestBatch)));
  }
}

GroupReporter::GroupReporter(OutputOptions options, std::vector<const Group*> groups)
    : ConsoleReporter(options), groups_(std::move(groups)) {}

bool GroupReporter::ReportContext(const Context& context) {
  // Rows carry the members' names, not the groups' (which hold the
  // settings as well).
  size_t longest = 0;
  for (const Group* group : groups_)
    for (const Member& member : group->Members()) longest = std::max(longest, member.name.size());
  Context members = context;
  if (longest > 0) members.name_field_width = longest + std::strlen("/repeats:99_median");
  return ConsoleReporter::ReportContext(members);
}

void GroupReporter::ReportRuns(const std::vector<Run>& runs) {
  const Group* group = nullptr;
  for (const Group* known : groups_)
    if (!runs.empty() && runs.front().run_name.function_name == known->Name()) group = known;
  if (group == nullptr) {
    ConsoleReporter::ReportRuns(runs);
    return;
  }
  for (size_t member = 0; member < group->Members().size(); ++member) ReportMember(*group, member, runs);
}

void GroupReporter::ReportMember(const Group& group, size_t member, const std::vector<Run>& runs) {
  const std::string& name = group.Members()[member].name;
  std::vector<Run> rows;
  std::vector<double> real;
  std::vector<double> cpu;
  std::map<std::string, std::vector<double>> counters;
  size_t repetitions = 0;
  for (const Run& run : runs) {
    if (run.run_type != Run::RT_Iteration) continue;
    ++repetitions;
    Run row = MemberRow(run, name);
    auto index = run.counters.find(kSampleCounter);
    const std::vector<Measured>* sample = index == run.counters.end() ? nullptr : group.Sample(index->second);
    if (!run.error_occurred && sample != nullptr) {
      const Measured& measured = (*sample)[member];
      row.iterations = measured.operations;
      row.real_accumulated_time = measured.realSeconds;
      row.cpu_accumulated_time = measured.cpuSeconds;
      for (const auto& [counter, value] : measured.counters) {
        row.counters[counter] = value;
        counters[counter].push_back(value);
      }
      real.push_back(PerOperation(measured.realSeconds, measured.operations));
      cpu.push_back(PerOperation(measured.cpuSeconds, measured.operations));
    }
    rows.push_back(std::move(row));
  }
  // Ratios only from a member whose every repetition was measured.
  if (!real.empty() && real.size() == repetitions) times_[name] = Times{&group, real, cpu};
  auto measured = std::find_if(rows.begin(), rows.end(), [](const Run& row) { return !row.error_occurred; });
  if (real.size() > 1) AppendAggregates(*measured, real, cpu, counters, rows);
  ConsoleReporter::ReportRuns(rows);
}

void GroupReporter::PrintRatio(const char* what, const std::string& subject, const std::string& reference,
                               double goal, Clock clock) const {
  auto x = times_.find(subject);
  auto y = times_.find(reference);
  if (x == times_.end() || y == times_.end()) return;
  const std::vector<double>& a = clock == Clock::kReal ? x->second.real : x->second.cpu;
  const std::vector<double>& b = clock == Clock::kReal ? y->second.real : y->second.cpu;
  double ratio = Median(a) / Median(b);
  std::string spread = "; separate runs";
  if (x->second.group == y->second.group && a.size() == b.size()) {
    std::vector<double> ratios;
    for (size_t i = 0; i < a.size(); ++i) ratios.push_back(a[i] / b[i]);
    ratio = Median(ratios);
    char range[64];
    std::snprintf(range, sizeof range, "; %zu runs %.3f-%.3f", ratios.size(),
                  *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
    spread = range;
  }
  std::printf("%-48s %.3f (%.2f ms / %.2f ms%s)%s\n", what, ratio, Median(a) * 1e3, Median(b) * 1e3, spread.c_str(),
              goal > 0 ? (ratio <= goal ? "  goal met" : "  GOAL MISSED") : "");
}

void GroupReporter::PrintGrowthRatio(const char* what, const std::string& subject, const std::string& subjectBase,
                                     const std::string& reference, const std::string& referenceBase, double goal,
                                     Clock clock) const {
  std::vector<const std::vector<double>*> series;
  const Group* group = nullptr;
  for (const std::string* name : {&subject, &subjectBase, &reference, &referenceBase}) {
    auto found = times_.find(*name);
    if (found == times_.end() || (group != nullptr && found->second.group != group)) return;
    group = found->second.group;
    series.push_back(clock == Clock::kReal ? &found->second.real : &found->second.cpu);
  }
  size_t count = series[0]->size();
  for (const std::vector<double>* times : series)
    if (times->size() != count || count == 0) return;
  std::vector<double> ratios;
  for (size_t i = 0; i < count; ++i)
    ratios.push_back(((*series[0])[i] - (*series[1])[i]) / ((*series[2])[i] - (*series[3])[i]));
  double ratio = Median(ratios);
  std::printf("%-48s %.3f (%.3f ms / %.3f ms; %zu runs %.3f-%.3f)%s\n", what, ratio,
              (Median(*series[0]) - Median(*series[1])) * 1e3, (Median(*series[2]) - Median(*series[3])) * 1e3,
              count, *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
              goal > 0 ? (ratio <= goal ? "  goal met" : "  GOAL MISSED") : "");
}

double MinTimeFlag(int argc, char** argv) {
  const char* value = FlagValue(argc, argv, "min_time");
  if (value == nullptr) return kDefaultMinTimeSeconds;
  char* end = nullptr;
  double seconds = std::strtod(value, &end);
  return end != value && seconds > 0 ? seconds : kDefaultMinTimeSeconds;
}

benchmark::ConsoleReporter::OutputOptions OutputOptionsFlag(int argc, char** argv) {
  const char* value = FlagValue(argc, argv, "color");
  std::string color = value == nullptr ? "auto" : value;
  bool colored = color == "auto" ? isatty(STDOUT_FILENO) == 1
                                 : color == "true" || color == "yes" || color == "1" || color == "on" ||
                                       color == "always";
  return colored ? benchmark::ConsoleReporter::OO_ColorTabular : benchmark::ConsoleReporter::OO_Tabular;
}

}  // namespace ka::bench
