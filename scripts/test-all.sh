#!/usr/bin/env bash
# Builds and runs the whole test suite, each stage in its own build folder:
#   native  the tests and the benchmarks (which print their ratios)
#   asan    the tests under AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan    the thread and lock tests under ThreadSanitizer
#   arm     the tests cross-built for ARMv7 and run under qemu-arm
#   valgrind  the tests under valgrind memcheck (leaks and memory errors)
#   fuzz    every fuzz target for a bounded time, with clang
#   package the Debian packages for amd64 and armhf; the amd64 ones are
#           installed, used (tools/package/smoke_test.sh) and removed again
# With no argument every stage runs; otherwise the stages named.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(native asan tsan arm valgrind fuzz package)
fuzz_seconds=${KA_FUZZ_SECONDS:-120}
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
    valgrind)
      # Memcheck runs every test program, as ctest's emulator for the
      # folder's programs; children that a test forks stay under it.
      # Left out, because they fork many processes or trace them, and the
      # native, sanitizer and qemu stages run them:
      #   store_concurrent_test  6 processes x 20 imports, over 5 minutes
      #       under memcheck (load_concurrent_test, bounded in time, stays)
      #   fault_killed_process_test  kills hundreds of traced children, and
      #       tracing counts memcheck's own system calls
      # GLIBC_TUNABLES keeps glibc off its AVX2 string functions: memcheck
      # takes their aligned reads past the end of short wide strings
      # (wmemcmp) for invalid reads. DLLAllocedTest.FailedAllocationThrowsBadAlloc
      # asks malloc for SIZE_MAX bytes on purpose, which memcheck reports as
      # a fishy argument.
      valgrind_command=(valgrind --tool=memcheck --error-exitcode=99 --leak-check=full
        --show-leak-kinds=definite,possible --errors-for-leak-kinds=definite,possible
        --suppressions="$root/tests/valgrind.supp" --gen-suppressions=all --num-callers=30)
      configure build/valgrind "-DCMAKE_CROSSCOMPILING_EMULATOR=$(IFS=';'; echo "${valgrind_command[*]}")"
      if ! ctest --test-dir build/valgrind -N -V -R '^path_test$' | grep -q 'Test command: .*valgrind'; then
        echo "ctest does not run the tests under valgrind" >&2
        exit 1
      fi
      GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2 GTEST_FILTER=-DLLAllocedTest.FailedAllocationThrowsBadAlloc \
        run_ctest build/valgrind \
        -E '^(store_concurrent_test|fault_killed_process_test)$'
      ;;
    fuzz)
      configure build/fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DKA_BUILD_TESTS=OFF -DKA_BUILD_FUZZERS=ON -DKA_SANITIZE=address,undefined \
        -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
      # All fuzzers at once, one process each; an input that runs for a
      # minute counts as a hang.
      fuzz_pids=()
      fuzz_names=()
      for f in build/fuzz/fuzz/*_fuzz; do
        [ -x "$f" ] || continue
        name=$(basename "$f")
        corpus=build/fuzz/corpus/$name
        mkdir -p "$corpus"
        seeds=fuzz/corpus/$name
        "$f" -max_total_time="$fuzz_seconds" -timeout=60 -print_final_stats=1 "$corpus" \
          $( [ -d "$seeds" ] && echo "$seeds" ) >"build/fuzz/$name.log" 2>&1 &
        fuzz_pids+=($!)
        fuzz_names+=("$name")
      done
      echo "--- ${#fuzz_names[@]} fuzzers in parallel, ${fuzz_seconds}s each"
      fuzz_failed=0
      for i in "${!fuzz_pids[@]}"; do
        name=${fuzz_names[$i]}
        log=build/fuzz/$name.log
        if wait "${fuzz_pids[$i]}"; then
          runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
          rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
          echo "--- $name: ${runs:-?} executions (${rate:-?}/s), no finding"
        else
          tail -n 60 "$log"
          echo "fuzzer $name failed"
          fuzz_failed=1
        fi
      done
      [ "$fuzz_failed" -eq 0 ] || exit 1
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
