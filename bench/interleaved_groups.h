// Benchmarks whose subjects and references are measured interleaved, so
// that a ratio between them survives a noisy machine.
//
// A group is one Google Benchmark benchmark whose every iteration is a
// round: each member runs one batch of its operation, in an order that is
// reversed from round to round, so that load on the machine falls on all
// members alike instead of on whichever ran during a spike. The reporter
// shows each member as a row of its own, with its repetitions and their
// mean, median, standard deviation and coefficient of variation, as a
// benchmark of its own would be shown. A ratio of two members of one group
// is taken per repetition, between times measured in the same rounds, and
// the median of those ratios is printed with their range.
//
// Batches: every member runs one operation per round, except one that is
// much faster than the slowest (four times or more, by the fastest of its
// operations after the first and the second round): its batch is sized to
// last about one
// operation of the slowest member, but no longer than the minimum time of a
// benchmark (--benchmark_min_time), so that it gets its share of the timed
// work without one member dominating a round. A repetition lasts until the
// member with the least timed work has had the minimum time, so every member
// gets at least the timed work that a benchmark of its own would get (in
// the first repetitions a batched member may get less, until its batch
// is sized by its second operation).
//
// Errors: a batch that reports an error ends the repetition with
// SkipWithError; its rows show the error and no ratio is printed for it.
// Only the display reporter splits groups into rows; a file reporter
// (--benchmark_out) gets one row per group. Thread-safety: one thread.
#pragma once

#include <benchmark/benchmark.h>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ka::bench {

// What one batch of a member measured.
struct Measured {
  double realSeconds = 0;
  double cpuSeconds = 0;
  int64_t operations = 0;
  std::map<std::string, double> counters;  // shown in the member's rows
  std::string error;                       // not empty: the batch failed
};

// Times its own work in real and process CPU time, excluding what lies
// between Stop and the next Start.
class Stopwatch {
public:
  void Start();
  void Stop(Measured& into) const;  // adds the time since Start

private:
  double real_ = 0;
  double cpu_ = 0;
};

// Runs `count` operations of a member and reports what it timed.
using MemberRun = std::function<Measured(int count)>;

struct Member {
  std::string name;  // the row's name, "Construct/full" for example
  MemberRun run;
};

class Group {
public:
  // `turns`: the order in which the members (by index) take their turns in
  // a round, reversed every other round; by default the order of `members`.
  // A member compared with two others goes between them, so that it runs
  // next to each of them in every round.
  Group(std::string name, std::vector<Member> members, std::vector<size_t> turns = {});

  const std::string& Name() const { return name_; }
  const std::vector<Member>& Members() const { return members_; }

  // Registers the group as a benchmark of `repetitions` repetitions, each
  // giving every member at least `minTimeSeconds` of timed work. The group
  // must outlive the run.
  benchmark::internal::Benchmark* Register(double minTimeSeconds, int repetitions);

  // The batches of one call of the benchmark, by member, or null for an
  // index that no call recorded.
  const std::vector<Measured>* Sample(double index) const;

private:
  void Rounds(benchmark::State& state);
  bool Round(std::vector<Measured>& sample, benchmark::State& state);
  void SizeBatches();

  std::string name_;
  std::vector<Member> members_;
  std::vector<size_t> turns_;
  std::vector<int> batches_;
  double longestBatchSeconds_ = 0;
  std::vector<double> fastest_;  // per operation, over the sizing rounds
  int rounds_ = 0;
  bool reversed_ = false;
  std::vector<std::vector<Measured>> samples_;
};

// The console reporter that shows the members of groups as rows and keeps
// their times per repetition for the ratios.
class GroupReporter : public benchmark::ConsoleReporter {
public:
  GroupReporter(OutputOptions options, std::vector<const Group*> groups);

  bool ReportContext(const Context& context) override;
  void ReportRuns(const std::vector<Run>& runs) override;

  enum class Clock { kReal, kCpu };

  // Prints "<what> <ratio> (<subject> ms / <reference> ms; ...)" and, when
  // `goal` is positive, "goal met" or "GOAL MISSED" for ratio <= goal.
  // Members of one group: the median of the per-repetition ratios and their
  // range. Members of different groups: the ratio of the medians. Prints
  // nothing when either has no times. Times are real times, or process CPU
  // times (which leave out waiting, for the disk for example).
  void PrintRatio(const char* what, const std::string& subject, const std::string& reference, double goal,
                  Clock clock = Clock::kReal) const;

  // The same for what `subject` costs over `subjectBase` against what
  // `reference` costs over `referenceBase`: "(a - b) / (c - d)", per
  // repetition, for four members of one group (nothing printed otherwise).
  void PrintGrowthRatio(const char* what, const std::string& subject, const std::string& subjectBase,
                        const std::string& reference, const std::string& referenceBase, double goal,
                        Clock clock = Clock::kReal) const;

private:
  struct Times {
    const Group* group;
    std::vector<double> real;  // seconds per operation, one per repetition
    std::vector<double> cpu;
  };

  void ReportMember(const Group& group, size_t member, const std::vector<Run>& runs);

  std::vector<const Group*> groups_;
  std::map<std::string, Times> times_;
};

// The value of --benchmark_min_time in argv, or Google Benchmark's default.
double MinTimeFlag(int argc, char** argv);

// Colour as --benchmark_color in argv asks (by default: when stdout is a
// terminal), with counters in columns.
benchmark::ConsoleReporter::OutputOptions OutputOptionsFlag(int argc, char** argv);

}  // namespace ka::bench
