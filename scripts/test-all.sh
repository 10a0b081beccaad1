#!/usr/bin/env bash
# Builds and runs the whole test suite, each stage in its own build folder:
#   native  the tests and the benchmarks (which print their ratios)
#   asan    the tests under AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan    the thread and lock tests under ThreadSanitizer
#   arm     the tests cross-built for ARMv7 and run under qemu-arm
#   fuzz    every fuzz target for a bounded time, with clang
#   package the Debian packages for amd64 and armhf; the amd64 ones are
#           installed, used (tools/package/smoke_test.sh) and removed again
# With no argument every stage runs; otherwise the stages named.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(native asan tsan arm fuzz package)
fuzz_seconds=${KA_FUZZ_SECONDS:-60}
# Tests that exercise threads and locks; ThreadSanitizer runs these.
thread_tests='thread|mutex|atomic|spin|concurrent|host_info|guid_generator|entry'

configure() {  # folder, cmake arguments...
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" >/dev/null || cmake --build "$dir" -j 1
}

run_ctest() {  # folder, ctest arguments...
  local dir=$1; shift
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure "$@"
}

for stage in "${stages[@]}"; do
  echo "=== stage: $stage"
  case $stage in
    native)
      configure build/native -DKA_BUILD_BENCHMARKS=ON
      run_ctest build/native
      for b in build/native/bench/*_benchmark; do
        [ -x "$b" ] || continue
        echo "--- $(basename "$b")"
        "$b" --benchmark_min_time=0.05
      done
      ;;
    asan)
      configure build/asan -DKA_SANITIZE=address,undefined
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_ctest build/asan
      ;;
    tsan)
      configure build/tsan -DKA_SANITIZE=thread
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest build/tsan -R "$thread_tests"
      ;;
    arm)
      configure build/arm -DCMAKE_TOOLCHAIN_FILE="$root/cmake/arm-linux-gnueabihf.cmake"
      run_ctest build/arm
      ;;
    fuzz)
      configure build/fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DKA_BUILD_TESTS=OFF -DKA_BUILD_FUZZERS=ON -DKA_SANITIZE=address,undefined \
        -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
      for f in build/fuzz/fuzz/*_fuzz; do
        [ -x "$f" ] || continue
        name=$(basename "$f")
        corpus=build/fuzz/corpus/$name
        mkdir -p "$corpus"
        seeds=fuzz/corpus/$name
        echo "--- $name for ${fuzz_seconds}s"
        log=build/fuzz/$name.log
        if ! "$f" -max_total_time="$fuzz_seconds" -print_final_stats=1 "$corpus" \
            $( [ -d "$seeds" ] && echo "$seeds" ) >"$log" 2>&1; then
          tail -n 60 "$log"
          echo "fuzzer $name failed"
          exit 1
        fi
        grep -E 'stat::number_of_executed_units|Done' "$log" || true
      done
      ;;
    package)
      for arch_dir in build/package build/package-arm; do
        rm -f "$arch_dir"/*.deb
        toolchain=()
        if [ "$arch_dir" = build/package-arm ]; then
          toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/arm-linux-gnueabihf.cmake")
        fi
        configure "$arch_dir" -DCMAKE_BUILD_TYPE=Release -DKA_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr "${toolchain[@]}"
        (cd "$arch_dir" && cpack -G DEB >/dev/null)
        for deb in "$arch_dir"/*.deb; do
          echo "--- $(basename "$deb"): $(dpkg-deb -f "$deb" Architecture) depends on $(dpkg-deb -f "$deb" Depends)"
        done
      done
      bash tools/package/smoke_test.sh build/package
      ;;
    *)
      echo "unknown stage: $stage" >&2
      exit 2
      ;;
  esac
done
echo "=== all stages passed: ${stages[*]}"
