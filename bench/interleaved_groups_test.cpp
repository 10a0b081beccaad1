#include "bench/interleaved_groups.h"

#include <benchmark/benchmark.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/capture_stdout.h"

namespace ka::bench {
namespace {

// A member that takes no time of its own: its operations "last" the next
// value of `perOperation` (seconds, one value per batch, the last repeated),
// and it remembers the batch sizes it was asked for.
struct FakeMember {
  std::vector<double> perOperation;
  std::vector<int> batches;
  int failAtBatch = -1;

  MemberRun Run() {
    return [this](int count) {
      Measured measured;
      size_t index = batches.size();
      batches.push_back(count);
      if (static_cast<int>(index) == failAtBatch) {
        measured.error = "broken";
        return measured;
      }
      double each = perOperation[std::min(index, perOperation.size() - 1)];
      measured.realSeconds = each * count;
      measured.cpuSeconds = each * count / 2 * (index % 2 + 1);
      measured.operations = count;
      measured.counters["items"] = 7;
      return measured;
    };
  }
};

// Runs `group` alone (three repetitions, `minTime` seconds per member),
// then the ratio of `subject` to `reference`; returns the table and the
// ratio's line.
struct Output {
  std::string table;
  std::string ratio;
};

Output RunGroup(Group& group, double minTime, const std::string& subject, const std::string& reference,
                double goal, GroupReporter::Clock clock = GroupReporter::Clock::kReal) {
  benchmark::ClearRegisteredBenchmarks();
  group.Register(minTime, 3);
  GroupReporter reporter(benchmark::ConsoleReporter::OO_Tabular, {&group});
  Output output;
  {
    test::CaptureStdout capture;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    output.table = capture.Finish();
  }
  test::CaptureStdout capture;
  reporter.PrintRatio("subject / reference", subject, reference, goal, clock);
  output.ratio = capture.Finish();
  benchmark::ClearRegisteredBenchmarks();
  return output;
}

TEST(InterleavedGroupTest, RatioIsTheMedianOfTheRatiosOfEachRepetition) {
  // Each repetition is one round (the times exceed the minimum time). Per
  // repetition the subject takes 2, 3 and 4 times the reference: the
  // median ratio is 3, where the ratio of the medians would be 8 / 2 = 4.
  FakeMember subject{{0.002, 0.012, 0.008}, {}};
  FakeMember reference{{0.001, 0.004, 0.002}, {}};
  Group group("Pair", {{"Subject/x", subject.Run()}, {"Reference/x", reference.Run()}});
  Output output = RunGroup(group, 0.0001, "Subject/x", "Reference/x", 3.5);
  EXPECT_NE(output.ratio.find(" 3.000 (8.00 ms / 2.00 ms; 3 runs 2.000-4.000)  goal met\n"), std::string::npos)
      << output.ratio;
  EXPECT_EQ(subject.batches, (std::vector<int>{1, 1, 1}));

  Output missed = RunGroup(group, 0.0001, "Subject/x", "Reference/x", 2.5);
  EXPECT_NE(missed.ratio.find("GOAL MISSED"), std::string::npos) << missed.ratio;
}

TEST(InterleavedGroupTest, CpuRatioIsTakenFromCpuTimes) {
  // CPU times are half the real ones in the first and third batch: per
  // repetition 1 / 0.5, 12 / 4 and 4 / 1 ms.
  FakeMember subject{{0.002, 0.012, 0.008}, {}};
  FakeMember reference{{0.001, 0.004, 0.002}, {}};
  Group group("Pair", {{"Subject/x", subject.Run()}, {"Reference/x", reference.Run()}});
  Output output = RunGroup(group, 0.0001, "Subject/x", "Reference/x", 0, GroupReporter::Clock::kCpu);
  EXPECT_NE(output.ratio.find(" 3.000 (4.00 ms / 1.00 ms; 3 runs 2.000-4.000)\n"), std::string::npos) << output.ratio;
}

TEST(InterleavedGroupTest, EachMemberIsARowOfItsOwn) {
  FakeMember first{{0.002}, {}};
  FakeMember second{{0.001}, {}};
  Group group("Pair", {{"First/x", first.Run()}, {"Second/x", second.Run()}});
  Output output = RunGroup(group, 0.0001, "First/x", "Second/x", 0);
  for (const char* row : {"\nFirst/x/repeats:3 ", "\nFirst/x/repeats:3_median", "\nFirst/x/repeats:3_cv",
                          "\nSecond/x/repeats:3 ", "\nSecond/x/repeats:3_stddev", " items\n"})
    EXPECT_NE(output.table.find(row), std::string::npos) << row << " in\n" << output.table;
  EXPECT_EQ(output.table.find("Pair"), std::string::npos) << output.table;
  EXPECT_EQ(output.table.find("sample"), std::string::npos) << output.table;
  EXPECT_NE(output.ratio.find(" 2.000 (2.00 ms / 1.00 ms; 3 runs 2.000-2.000)"), std::string::npos)
      << output.ratio;
}

TEST(InterleavedGroupTest, OnlyMuchFasterMembersRunBatches) {
  struct Case {
    double fastPerOperation;
    double minTime;
    int batch;  // of the fast member, after the first two rounds
  };
  // The slow member takes 10 ms an operation; the middle one, 2.5 ms (four
  // times faster: batched).
  const Case cases[] = {
      {0.005, 1, 1},        // twice as fast: one a round, like the others
      {0.0001, 1, 100},     // as long as one slow operation
      {0.0001, 0.002, 20},  // but no longer than the minimum time
  };
  for (const Case& c : cases) {
    FakeMember slow{{0.010}, {}};
    FakeMember middle{{0.0025}, {}};
    FakeMember fast{{c.fastPerOperation}, {}};
    Group group("Three", {{"Slow/x", slow.Run()}, {"Middle/x", middle.Run()}, {"Fast/x", fast.Run()}});
    RunGroup(group, c.minTime, "Fast/x", "Slow/x", 0);
    ASSERT_GT(fast.batches.size(), 1u);
    EXPECT_EQ(fast.batches[0], 1);
    EXPECT_EQ(fast.batches.back(), c.batch) << c.fastPerOperation << " " << c.minTime;
    EXPECT_EQ(slow.batches.back(), 1);
    EXPECT_EQ(middle.batches.back(), c.minTime >= 1 ? 4 : 1);
  }
}

TEST(InterleavedGroupTest, ASlowFirstOperationSizesNoBatchForLong) {
  // The reference's first operation is cold (50 ms, then 4): the subject,
  // batched after the first round, runs one a round again after the second.
  FakeMember reference{{0.050, 0.004}, {}};
  FakeMember subject{{0.003}, {}};
  Group group("Pair", {{"Subject/x", subject.Run()}, {"Reference/x", reference.Run()}});
  RunGroup(group, 0.01, "Subject/x", "Reference/x", 0);
  ASSERT_GE(subject.batches.size(), 3u);
  EXPECT_GT(subject.batches[1], 1);
  EXPECT_EQ(subject.batches.back(), 1);
}

TEST(InterleavedGroupTest, EveryMemberGetsTheMinimumTime) {
  // One a round each (twice as fast is not batched): the repetition goes on
  // until the faster member, too, has had its 50 ms.
  FakeMember slow{{0.010}, {}};
  FakeMember faster{{0.005}, {}};
  Group group("Pair", {{"Slow/x", slow.Run()}, {"Faster/x", faster.Run()}});
  RunGroup(group, 0.05, "Slow/x", "Faster/x", 0);
  size_t samples = 0;
  while (group.Sample(static_cast<double>(samples)) != nullptr) ++samples;
  ASSERT_GE(samples, 3u);
  for (size_t last = samples - 3; last < samples; ++last) {
    const Measured& measured = (*group.Sample(static_cast<double>(last)))[1];
    EXPECT_GE(measured.realSeconds, 0.05 - 1e-9) << last;
    EXPECT_EQ(measured.operations, (*group.Sample(static_cast<double>(last)))[0].operations);
  }
}

TEST(InterleavedGroupTest, MembersTakeTurnsInReversedOrder) {
  std::vector<char> order;
  auto recorder = [&order](char name) {
    return [&order, name](int count) {
      order.push_back(name);
      Measured measured;
      measured.realSeconds = 0.001 * count;
      measured.operations = count;
      return measured;
    };
  };
  Group group("Order", {{"A/x", recorder('a')}, {"B/x", recorder('b')}});
  RunGroup(group, 0.0001, "A/x", "B/x", 0);
  ASSERT_GE(order.size(), 6u);
  EXPECT_EQ(std::string(order.begin(), order.begin() + 6), "abbaab");

  // The reference between its two subjects; rows stay in declaration order.
  order.clear();
  Group turns("Turns", {{"A/x", recorder('a')}, {"B/x", recorder('b')}, {"C/x", recorder('c')}}, {1, 0, 2});
  Output output = RunGroup(turns, 0.0001, "A/x", "B/x", 0);
  ASSERT_GE(order.size(), 9u);
  EXPECT_EQ(std::string(order.begin(), order.begin() + 9), "baccabbac");
  size_t a = output.table.find("\nA/x/");
  size_t b = output.table.find("\nB/x/");
  EXPECT_TRUE(a != std::string::npos && b != std::string::npos && a < b) << output.table;
}

TEST(InterleavedGroupTest, TurnsNameEachMemberOnce) {
  auto none = [](int) { return Measured{}; };
  for (const std::vector<size_t>& turns : std::vector<std::vector<size_t>>{{0, 0}, {0}, {0, 2}, {1, 0, 2}})
    EXPECT_THROW(Group("Bad", {{"A/x", none}, {"B/x", none}}, turns), std::invalid_argument) << turns.size();
  EXPECT_NO_THROW(Group("Good", {{"A/x", none}, {"B/x", none}}, {1, 0}));
}

TEST(InterleavedGroupTest, AFailedBatchShowsAsErrorAndGivesNoRatio) {
  FakeMember subject{{0.002}, {}, 1};
  FakeMember reference{{0.001}, {}};
  Group group("Pair", {{"Subject/x", subject.Run()}, {"Reference/x", reference.Run()}});
  Output output = RunGroup(group, 0.0001, "Subject/x", "Reference/x", 3);
  EXPECT_NE(output.table.find("Subject/x: broken"), std::string::npos) << output.table;
  EXPECT_EQ(output.ratio, "");
}

TEST(MinTimeFlagTest, ReadsTheFlagOrGivesTheDefault) {
  struct Case {
    std::vector<std::string> arguments;
    double seconds;
  };
  const Case cases[] = {
      {{}, 0.5},
      {{"--benchmark_min_time=0.05"}, 0.05},
      {{"--benchmark_min_time=2", "--benchmark_min_time=0.25"}, 0.25},  // the last counts
      {{"--benchmark_min_time=x"}, 0.5},
      {{"--benchmark_min_time=-1"}, 0.5},
      {{"--benchmark_min_times=3"}, 0.5},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv{const_cast<char*>("program")};
    std::vector<std::string> arguments = c.arguments;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    EXPECT_DOUBLE_EQ(MinTimeFlag(static_cast<int>(argv.size()), argv.data()), c.seconds)
        << (c.arguments.empty() ? "" : c.arguments.back());
  }
}

}  // namespace
}  // namespace ka::bench
