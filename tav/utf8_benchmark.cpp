// The UTF-8 codec against glibc's iconv on 1 MiB of mixed text, in one
// run, and the ratio of their throughputs in each direction.
//
// The text is words of ASCII letters and spaces with other characters
// scattered in: two-byte ones (Latin, Greek, Cyrillic letters), three-byte
// ones (euro sign, dash, CJK) and four-byte ones (emoji, musical symbols),
// in about a 3 : 2 : 1 ratio. It is measured with 90, 95 and 99 percent of
// the characters ASCII (the argument of each benchmark).
//
// Both sides do the whole job a caller needs: a new output array sized for
// the result and the conversion into it. Utf8ToWide and WideToUtf8 count
// first and allocate exactly; the iconv reference allocates its worst case
// (one wide element per byte, four bytes per element) and opens and closes
// one descriptor per conversion, as IConv does.
//
// The machine may be shared: every benchmark runs several times, in random
// order, and the ratios use the fastest repetition of each.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tav/utf8_to_wide.h"
#include "tav/wide_to_utf8.h"

namespace {

constexpr size_t kTextBytes = 1u << 20;
constexpr int kAsciiPercents[] = {90, 95, 99};

struct MixedText {
  std::string utf8;
  std::wstring wide;
};

// Deterministic text with `asciiPercent` percent ASCII characters, cut to
// exactly kTextBytes of UTF-8.
MixedText MakeText(int asciiPercent) {
  const wchar_t kTwo[] = {0xE9, 0xFC, 0x3B1, 0x436};
  const wchar_t kThree[] = {0x20AC, 0x4E2D, 0x2014};
  const wchar_t kFour[] = {0x1F600, 0x1D11E};
  uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return (state >> 16) & 0x7FFF;
  };
  MixedText text;
  while (true) {
    wchar_t c;
    if (static_cast<int>(next() % 1000) < asciiPercent * 10) {
      const uint32_t letter = next() % 30;
      c = letter < 26 ? static_cast<wchar_t>('a' + letter) : L' ';
    } else {
      const uint32_t kind = next() % 6;
      c = kind < 3 ? kTwo[next() % 4] : kind < 5 ? kThree[next() % 3] : kFour[next() % 2];
    }
    const size_t bytes = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    if (text.utf8.size() + bytes > kTextBytes) break;
    const wchar_t one[] = {c, 0};
    std::unique_ptr<char[]> encoded(ka::tav::WideToUtf8(one));
    text.utf8 += encoded.get();
    text.wide += c;
  }
  while (text.utf8.size() < kTextBytes) {
    text.utf8 += 'x';
    text.wide += L'x';
  }
  return text;
}

const MixedText& Text(int asciiPercent) {
  static std::map<int, MixedText> texts;
  auto found = texts.find(asciiPercent);
  if (found == texts.end()) found = texts.emplace(asciiPercent, MakeText(asciiPercent)).first;
  return found->second;
}

// One conversion with a fresh descriptor; returns the output units written.
template <typename Out>
size_t IconvConvert(const char* to, const char* from, const void* input, size_t inputBytes,
                    Out* output, size_t outputUnits) {
  iconv_t descriptor = iconv_open(to, from);
  if (descriptor == reinterpret_cast<iconv_t>(-1)) std::abort();
  char* in = const_cast<char*>(static_cast<const char*>(input));
  size_t inLeft = inputBytes;
  char* out = reinterpret_cast<char*>(output);
  size_t outLeft = outputUnits * sizeof(Out);
  if (iconv(descriptor, &in, &inLeft, &out, &outLeft) == static_cast<size_t>(-1)) std::abort();
  iconv_close(descriptor);
  return static_cast<size_t>(out - reinterpret_cast<char*>(output)) / sizeof(Out);
}

std::unique_ptr<wchar_t[]> IconvToWide(const std::string& utf8) {
  std::unique_ptr<wchar_t[]> wide(new wchar_t[utf8.size() + 1]);
  const size_t n = IconvConvert("WCHAR_T", "UTF-8", utf8.data(), utf8.size(), wide.get(), utf8.size());
  wide[n] = 0;
  return wide;
}

std::unique_ptr<char[]> IconvToUtf8(const std::wstring& wide) {
  const size_t room = wide.size() * 4;
  std::unique_ptr<char[]> utf8(new char[room + 1]);
  const size_t n = IconvConvert("UTF-8", "WCHAR_T", wide.data(), wide.size() * sizeof(wchar_t),
                                utf8.get(), room);
  utf8[n] = 0;
  return utf8;
}

void BM_Utf8ToWide(benchmark::State& state) {
  const std::string& utf8 = Text(static_cast<int>(state.range(0))).utf8;
  for (auto _ : state) {
    std::unique_ptr<wchar_t[]> wide(
        ka::tav::Utf8ToWide(utf8.data(), static_cast<uint32_t>(utf8.size())));
    benchmark::DoNotOptimize(wide.get());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kTextBytes));
}

void BM_IconvUtf8ToWchar(benchmark::State& state) {
  const std::string& utf8 = Text(static_cast<int>(state.range(0))).utf8;
  for (auto _ : state) {
    std::unique_ptr<wchar_t[]> wide = IconvToWide(utf8);
    benchmark::DoNotOptimize(wide.get());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kTextBytes));
}

// Throughput in UTF-8 bytes, the same measure for both directions.
void BM_WideToUtf8(benchmark::State& state) {
  const std::wstring& wide = Text(static_cast<int>(state.range(0))).wide;
  for (auto _ : state) {
    std::unique_ptr<char[]> utf8(ka::tav::WideToUtf8(wide.data(), wide.data() + wide.size()));
    benchmark::DoNotOptimize(utf8.get());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kTextBytes));
}

void BM_IconvWcharToUtf8(benchmark::State& state) {
  const std::wstring& wide = Text(static_cast<int>(state.range(0))).wide;
  for (auto _ : state) {
    std::unique_ptr<char[]> utf8 = IconvToUtf8(wide);
    benchmark::DoNotOptimize(utf8.get());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kTextBytes));
}

void Mixes(benchmark::internal::Benchmark* benchmark) {
  for (int percent : kAsciiPercents) benchmark->Arg(percent);
  benchmark->Unit(benchmark::kMicrosecond)->Repetitions(7);
}
BENCHMARK(BM_Utf8ToWide)->Apply(Mixes);
BENCHMARK(BM_IconvUtf8ToWchar)->Apply(Mixes);
BENCHMARK(BM_WideToUtf8)->Apply(Mixes);
BENCHMARK(BM_IconvWcharToUtf8)->Apply(Mixes);

// Prints as usual and keeps the fastest repetition of each benchmark.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0 || run.error_occurred) continue;
      const std::string name = run.run_name.function_name + "/" + run.run_name.args;
      const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      auto found = fastest.find(name);
      if (found == fastest.end() || seconds < found->second) fastest[name] = seconds;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> fastest;
};

void PrintRatio(const RecordingReporter& reporter, int percent, const char* ours,
                const char* reference, const char* label) {
  const std::string suffix = "/" + std::to_string(percent);
  const auto a = reporter.fastest.find(ours + suffix);
  const auto b = reporter.fastest.find(reference + suffix);
  if (a == reporter.fastest.end() || b == reporter.fastest.end() || a->second <= 0) return;
  const double ratio = b->second / a->second;
  std::printf("%d%% ASCII, %s: %.0f MB/s, iconv %.0f MB/s, throughput ratio %.2fx "
              "(goal: at least 2x) %s\n",
              percent, label, kTextBytes / a->second / 1e6, kTextBytes / b->second / 1e6, ratio,
              ratio >= 2.0 ? "met" : "NOT MET");
}

// Both converters must give the same text before their speed means anything.
bool ResultsAgree() {
  for (int percent : kAsciiPercents) {
    const MixedText& text = Text(percent);
    std::unique_ptr<wchar_t[]> ours(
        ka::tav::Utf8ToWide(text.utf8.data(), static_cast<uint32_t>(text.utf8.size())));
    std::unique_ptr<char[]> back(ka::tav::WideToUtf8(text.wide.data(), text.wide.data() + text.wide.size()));
    if (text.wide != ours.get() || text.wide != IconvToWide(text.utf8).get() ||
        text.utf8 != back.get() || text.utf8 != IconvToUtf8(text.wide).get()) {
      std::fprintf(stderr, "the converters disagree on the %d%% text\n", percent);
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Random interleaving unless the command line says otherwise.
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  if (!ResultsAgree()) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (int percent : kAsciiPercents) {
    PrintRatio(reporter, percent, "BM_Utf8ToWide", "BM_IconvUtf8ToWchar", "Utf8ToWide");
    PrintRatio(reporter, percent, "BM_WideToUtf8", "BM_IconvWcharToUtf8", "WideToUtf8");
  }
  return 0;
}
