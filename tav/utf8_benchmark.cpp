// The UTF-8 codec against glibc's iconv, on 1 MiB of mixed text (mostly
// ASCII, with two-, three- and four-byte sequences), in one run, and the
// ratio of their throughputs in each direction.
//
// Both sides do the whole job a caller needs: a new output array sized for
// the result and the conversion into it. Utf8ToWide and WideToUtf8 count
// first and allocate exactly; the iconv reference allocates its worst case
// (one wide element per byte, four bytes per element) and opens and closes
// one descriptor per conversion, as IConv does.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tav/utf8_to_wide.h"
#include "tav/wide_to_utf8.h"

namespace {

constexpr size_t kTextBytes = 1u << 20;

// Deterministic text: per 100 characters about 88 ASCII, 6 of two bytes,
// 4 of three and 2 of four bytes, cut to exactly kTextBytes of UTF-8.
struct MixedText {
  std::string utf8;
  std::wstring wide;

  MixedText() {
    const wchar_t kTwo[] = {0xE9, 0xFC, 0x3B1, 0x436};
    const wchar_t kThree[] = {0x20AC, 0x4E2D, 0x2014};
    const wchar_t kFour[] = {0x1F600, 0x1D11E};
    uint32_t state = 12345;
    auto next = [&state] {
      state = state * 1103515245u + 12345u;
      return (state >> 16) & 0x7FFF;
    };
    while (true) {
      const uint32_t pick = next() % 100;
      wchar_t c;
      if (pick < 88) {
        const uint32_t letter = next() % 30;
        c = letter < 26 ? static_cast<wchar_t>('a' + letter) : L' ';
      } else if (pick < 94) {
        c = kTwo[next() % 4];
      } else if (pick < 98) {
        c = kThree[next() % 3];
      } else {
        c = kFour[next() % 2];
      }
      const size_t bytes = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
      if (utf8.size() + bytes > kTextBytes) break;
      const wchar_t one[] = {c, 0};
      std::unique_ptr<char[]> encoded(ka::tav::WideToUtf8(one));
      utf8 += encoded.get();
      wide += c;
    }
    while (utf8.size() < kTextBytes) {
      utf8 += 'x';
      wide += L'x';
    }
  }
};

const MixedText& Text() {
  static const MixedText text;
  return text;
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
  return (out - reinterpret_cast<char*>(output)) / sizeof(Out);
}

void BM_Utf8ToWide(benchmark::State& state) {
  const std::string& utf8 = Text().utf8;
  for (auto _ : state) {
    std::unique_ptr<wchar_t[]> wide(
        ka::tav::Utf8ToWide(utf8.data(), static_cast<uint32_t>(utf8.size())));
    benchmark::DoNotOptimize(wide.get());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(utf8.size()));
}
BENCHMARK(BM_Utf8ToWide)->Unit(benchmark::kMicrosecond);

void BM_IconvUtf8ToWchar(benchmark::State& state) {
  const std::string& utf8 = Text().utf8;
  for (auto _ : state) {
    std::unique_ptr<wchar_t[]> wide(new wchar_t[utf8.size() + 1]);
    const size_t n = IconvConvert("WCHAR_T", "UTF-8", utf8.data(), utf8.size(), wide.get(), utf8.size());
    wide[n] = 0;
    benchmark::DoNotOptimize(wide.get());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(utf8.size()));
}
BENCHMARK(BM_IconvUtf8ToWchar)->Unit(benchmark::kMicrosecond);

void BM_WideToUtf8(benchmark::State& state) {
  const std::wstring& wide = Text().wide;
  for (auto _ : state) {
    std::unique_ptr<char[]> utf8(ka::tav::WideToUtf8(wide.data(), wide.data() + wide.size()));
    benchmark::DoNotOptimize(utf8.get());
  }
  // Throughput in UTF-8 bytes, the same measure for both directions.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kTextBytes));
}
BENCHMARK(BM_WideToUtf8)->Unit(benchmark::kMicrosecond);

void BM_IconvWcharToUtf8(benchmark::State& state) {
  const std::wstring& wide = Text().wide;
  for (auto _ : state) {
    const size_t room = wide.size() * 4;
    std::unique_ptr<char[]> utf8(new char[room + 1]);
    const size_t n = IconvConvert("UTF-8", "WCHAR_T", wide.data(), wide.size() * sizeof(wchar_t),
                                  utf8.get(), room);
    utf8[n] = 0;
    benchmark::DoNotOptimize(utf8.get());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kTextBytes));
}
BENCHMARK(BM_IconvWcharToUtf8)->Unit(benchmark::kMicrosecond);

// Prints as usual and keeps each benchmark's seconds per iteration.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.iterations > 0 && !run.error_occurred) {
        seconds[run.run_name.function_name] =
            run.real_accumulated_time / static_cast<double>(run.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

void PrintRatio(const RecordingReporter& reporter, const char* ours, const char* reference,
                const char* label) {
  const auto a = reporter.seconds.find(ours);
  const auto b = reporter.seconds.find(reference);
  if (a == reporter.seconds.end() || b == reporter.seconds.end() || a->second <= 0) return;
  const double ratio = b->second / a->second;
  std::printf("%s: %.0f MB/s, iconv %.0f MB/s, throughput ratio %.2fx (goal: at least 2x) %s\n",
              label, kTextBytes / a->second / 1e6, kTextBytes / b->second / 1e6, ratio,
              ratio >= 2.0 ? "met" : "NOT MET");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const MixedText& text = Text();
  std::printf("text: %zu UTF-8 bytes, %zu characters\n", text.utf8.size(), text.wide.size());
  // Both converters must agree before their speed means anything.
  std::unique_ptr<wchar_t[]> check(
      ka::tav::Utf8ToWide(text.utf8.data(), static_cast<uint32_t>(text.utf8.size())));
  if (text.wide != check.get()) {
    std::fprintf(stderr, "Utf8ToWide disagrees with the generated text\n");
    return 1;
  }
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  PrintRatio(reporter, "BM_Utf8ToWide", "BM_IconvUtf8ToWchar", "Utf8ToWide (UTF-8 to wchar_t)");
  PrintRatio(reporter, "BM_WideToUtf8", "BM_IconvWcharToUtf8", "WideToUtf8 (wchar_t to UTF-8)");
  return 0;
}
