#!/usr/bin/env bash
# Builds and runs the whole test suite, stage by stage:
#   native  the tests and the benchmarks (which print their ratios), build/native
#   asan    the tests under AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan    the tests labelled "threads" under ThreadSanitizer (only their
#           programs are built)
#   arm     the tests cross-built for ARMv7 at the optimisation level that
#           ships (-O3), with the invariant checks, and run under qemu-arm.
#           The benchmarks, cross-built too, run under qemu on the side,
#           from the end of the arm stage on; their output comes at the end.
#   fuzz    every fuzz target for a bounded time, with clang; on a machine
#           with cores to spare (KA_FUZZ_BESIDE, default: at least 12) the
#           fuzzers run beside the stages after it, which then leave them a
#           core each; their output comes at the end
#   valgrind  build/native's tests under valgrind memcheck (leaks and
#           memory errors)
#   package the Debian packages for amd64 and armhf, from Release builds of
#           the library and the tool; the amd64 ones are installed, used
#           (tools/package/smoke_test.sh) and removed again
# With no argument every stage runs; otherwise the stages named. A failed
# stage fails the run, after the other stages have run. At the end it prints
# each stage's wall time and every skipped test with its reason.
#
# Build output goes to <folder>/build.log; a failed build shows its first
# error. ccache (when installed) caches compilations in $CCACHE_DIR, by
# default build/ccache. KA_FUZZ_SECONDS sets the fuzzing time (120 s).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(native asan tsan arm fuzz valgrind package)
fuzz_seconds=${KA_FUZZ_SECONDS:-120}
if [ -n "${KA_FUZZ_BESIDE:-}" ]; then
  fuzz_beside=$KA_FUZZ_BESIDE
else
  fuzz_beside=$([ "$jobs" -ge 12 ] && echo 1 || echo 0)
fi

generator=()
if command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_DIR=${CCACHE_DIR:-$root/build/ccache}
  # The test programs share a precompiled header: ccache caches their
  # compilations only with these (the header is always newer than the
  # compilations that use it).
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros,include_file_mtime,include_file_ctime
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
arm_toolchain=$root/cmake/arm-linux-gnueabihf.cmake
# The emulator that the toolchain file gives ctest, for the benchmarks.
read -r -a arm_emulator <<<"$(sed -n 's/^set(CMAKE_CROSSCOMPILING_EMULATOR \(.*\))$/\1/p' "$arm_toolchain")"

mkdir -p build
rm -f build/arm/benchmarks.log build/arm/benchmarks.status build/fuzz/fuzzers.log build/fuzz/fuzzers.status
skip_list=build/skipped-tests.txt
: >"$skip_list"
stage_times=()

report() {
  local status=$?
  if [ ${#stage_times[@]} -gt 0 ]; then
    echo "=== wall time per stage"
    printf '%s\n' "${stage_times[@]}"
    printf '%-9s %4d s\n' "whole run" "$SECONDS"
  fi
  echo "=== skipped tests ($(wc -l <"$skip_list"))"
  cat "$skip_list"
  return $status
}
trap report EXIT

# Prints the first failure of a build log once: ninja's first FAILED block,
# or the lines from the first error on.
first_error() {  # log
  if grep -q '^FAILED: ' "$1"; then
    awk '/^FAILED: / { n++ } n == 1 && !/^ninja: build stopped/' "$1" | head -n 80
  else
    grep -n -m 1 -A 40 -E 'error|Error' "$1" || tail -n 40 "$1"
  fi
}

configure() {  # folder, cmake arguments...
  local dir=$1; shift
  mkdir -p "$dir"
  # A folder made with another generator cannot be configured again.
  if [ -f "$dir/CMakeCache.txt" ] && [ ${#generator[@]} -gt 0 ] &&
     ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
    mkdir -p "$dir"
  fi
  if ! cmake -S "$root" -B "$dir" "${generator[@]}" "${launcher[@]}" \
       -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$dir/configure.log" 2>&1; then
    cat "$dir/configure.log"
    echo "configuring $dir failed (log: $dir/configure.log)" >&2
    exit 1
  fi
}

build() {  # folder, targets...   (build_jobs: how many compilers at once)
  local dir=$1; shift
  local targets=() start=$SECONDS
  [ $# -eq 0 ] || targets=(--target "$@")
  if ! cmake --build "$dir" -j "${build_jobs:-$jobs}" "${targets[@]}" >"$dir/build.log" 2>&1; then
    first_error "$dir/build.log"
    echo "building $dir failed (log: $dir/build.log)" >&2
    exit 1
  fi
  echo "--- built $dir in $((SECONDS - start)) s"
}

run_ctest() {  # stage, folder, ctest arguments...
  local stage=$1 dir=$2; shift 2
  local results=$root/$dir/test-results/$stage
  rm -rf "$results"
  mkdir -p "$results"
  local status=0
  KA_TEST_RESULTS_DIR=$results ctest --test-dir "$dir" -j "$jobs" --output-on-failure "$@" || status=$?
  python3 "$root/scripts/skipped_tests.py" "$stage" "$results" >>"$skip_list"
  return $status
}

run_benchmarks() {  # folder, emulator...
  local dir=$1; shift
  local found=0 start=$SECONDS
  for b in "$dir"/bench/*_benchmark; do
    [ -x "$b" ] || continue
    found=1
    echo "--- $(basename "$b")"
    "$@" "$b" --benchmark_min_time=0.05 --benchmark_color=false
  done
  if [ "$found" -eq 1 ]; then
    echo "--- benchmarks of $dir ran in $((SECONDS - start)) s"
  else
    echo "--- no benchmark programs in $dir/bench"
  fi
}

# The debug information of these builds serves stack traces only (sanitizer
# and valgrind reports, a crash under gdb): line tables (-g1) give those, and
# compile in about two thirds of the time of full -g. The optimisation level
# stays that of RelWithDebInfo.
line_tables=-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
native_arguments=(-DKA_BUILD_BENCHMARKS=ON "$line_tables")
# ASan and UBSan at -O1, the level their own documentation advises: every
# check stays (the instrumentation goes in before the optimiser), fewer
# accesses are optimised away, and the build takes half the time of -O2.
asan_arguments=(-DKA_SANITIZE=address,undefined -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
# ARMv7: the tests are built at the Release build's -O3, so that they meet
# what the optimiser does to the shipped code (and its warnings), and keep
# the invariant checks, which Release leaves out.
arm_arguments=(-DCMAKE_TOOLCHAIN_FILE="$arm_toolchain" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O3 -g1 -DNDEBUG")
# The packages: Release builds of the library and the tool.
package_arguments=(-DCMAKE_BUILD_TYPE=Release -DKA_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr)
# The benchmarks where Google Benchmark for armhf is installed.
if [ -d /usr/lib/arm-linux-gnueabihf/cmake/benchmark ]; then
  arm_arguments+=(-DKA_BUILD_BENCHMARKS=ON)
fi

count_fuzzers() {
  find build/fuzz/fuzz -maxdepth 1 -type f -name '*_fuzz' -perm -u+x 2>/dev/null | wc -l
}

# All fuzzers of build/fuzz at once, one process each; an input that runs
# for a minute counts as a hang. Fails if one of them found something.
run_fuzzers() {
  local pids=() names=() f name corpus seeds log runs rate failed=0 i
  for f in build/fuzz/fuzz/*_fuzz; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    corpus=build/fuzz/corpus/$name
    mkdir -p "$corpus"
    seeds=fuzz/corpus/$name
    "$f" -max_total_time="$fuzz_seconds" -timeout=60 -print_final_stats=1 "$corpus" \
      $( [ -d "$seeds" ] && echo "$seeds" ) >"build/fuzz/$name.log" 2>&1 &
    pids+=($!)
    names+=("$name")
  done
  echo "--- ${#names[@]} fuzzers in parallel, ${fuzz_seconds}s each"
  for i in "${!pids[@]}"; do
    name=${names[$i]}
    log=build/fuzz/$name.log
    if wait "${pids[$i]}"; then
      runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
      rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
      echo "--- $name: ${runs:-?} executions (${rate:-?}/s), no finding"
    else
      tail -n 60 "$log"
      echo "fuzzer $name failed"
      failed=1
    fi
  done
  [ "$failed" -eq 0 ]
}

# Runs a command on the side until the end of the run: its output goes to
# <prefix>.log, and "<status> <seconds>" to <prefix>.status when it ends
# (beside_report).
beside() {  # prefix, command...
  local prefix=$1; shift
  rm -f "$prefix.status"
  (set +e
   start=$SECONDS
   "$@" >"$prefix.log" 2>&1
   echo "$? $((SECONDS - start))" >"$prefix.status.new"
   mv "$prefix.status.new" "$prefix.status") &
}

# Waits for what `beside` started under <prefix>, prints its output and its
# time as the stage `name`; fails if it failed.
beside_report() {  # name, prefix, what started it
  local name=$1 prefix=$2 origin=$3
  [ -f "$prefix.log" ] || return 0
  echo "=== $name (started by the $origin stage)"
  while [ ! -f "$prefix.status" ]; do sleep 1; done
  local status seconds
  read -r status seconds <"$prefix.status"
  cat "$prefix.log"
  rm -f "$prefix.log"
  stage_times+=("$(printf '%-9s %4d s  %s' "$name" "$seconds" \
    "$([ "$status" -eq 0 ] && echo "passed (beside the stages after $origin)" || echo FAILED)")")
  [ "$status" -eq 0 ]
}

# Runs one stage; a failing stage ends itself (exit), not the run.
run_stage() {  # stage
  local stage=$1
  case $stage in
    native)
      configure build/native "${native_arguments[@]}"
      build build/native
      run_ctest native build/native
      # The EAP-TLS exchanges with hostapd, eapol_test and wpa_supplicant:
      # one line a case, also when they pass.
      if [ -f build/native/tests/eap/eap_tls_results.txt ]; then
        echo "--- EAP-TLS cases"
        cat build/native/tests/eap/eap_tls_results.txt
      fi
      run_benchmarks build/native
      ;;
    asan)
      configure build/asan "${asan_arguments[@]}"
      build build/asan
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_ctest asan build/asan
      ;;
    tsan)
      configure build/tsan -DKA_SANITIZE=thread -DKA_TEST_THREADS_ONLY=ON "$line_tables"
      build build/tsan ka_thread_tests
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest tsan build/tsan -L '^threads$'
      ;;
    arm)
      configure build/arm "${arm_arguments[@]}"
      build build/arm
      run_ctest arm build/arm
      # The benchmarks, single-threaded under qemu and minutes long, run on
      # the side until the end of the run.
      beside build/arm/benchmarks run_benchmarks build/arm "${arm_emulator[@]}"
      ;;
    valgrind)
      # Memcheck runs build/native's test programs (KA_TEST_WRAPPER); the
      # children that a test forks stay under it.
      # Left out (label no_valgrind), because they fork many processes or
      # trace them, and the native, sanitizer and qemu stages run them:
      #   store_concurrent_test  6 processes x 20 imports, over 5 minutes
      #       under memcheck (load_concurrent_test, bounded in time, stays)
      #   fault_killed_process_test  kills hundreds of traced children, and
      #       tracing counts memcheck's own system calls
      #   credbox_cli_test  runs the tool as processes of its own, which
      #       memcheck does not follow (the asan stage checks them)
      # GLIBC_TUNABLES keeps glibc off its AVX2 string functions: memcheck
      # takes their aligned reads past the end of short wide strings
      # (wmemcmp) for invalid reads. DLLAllocedTest.FailedAllocationThrowsBadAlloc
      # asks malloc for SIZE_MAX bytes on purpose, which memcheck reports as
      # a fishy argument.
      valgrind_command=(valgrind --tool=memcheck -q --error-exitcode=99 --leak-check=full
        --show-leak-kinds=definite,possible --errors-for-leak-kinds=definite,possible
        --suppressions="$root/tests/valgrind.supp" --gen-suppressions=all --num-callers=30)
      configure build/native "${native_arguments[@]}"
      build build/native
      export KA_TEST_WRAPPER="${valgrind_command[*]}" KA_TEST_TIMEOUT_SCALE=15
      # (Listed into a variable first: grep -q ending the pipe early would
      # fail ctest with SIGPIPE under pipefail.)
      listing=$(ctest --test-dir build/native -N -V -R '^path_test\.')
      if ! grep -q 'Test command: .*valgrind' <<<"$listing"; then
        echo "ctest does not run the tests under valgrind" >&2
        exit 1
      fi
      GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2 KA_TEST_EXCLUDE=DLLAllocedTest.FailedAllocationThrowsBadAlloc \
        run_ctest valgrind build/native -LE '^no_valgrind$'
      unset KA_TEST_WRAPPER KA_TEST_TIMEOUT_SCALE
      ;;
    fuzz)
      configure build/fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DKA_BUILD_TESTS=OFF -DKA_BUILD_FUZZERS=ON -DKA_SANITIZE=address,undefined "$line_tables" \
        -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
      build build/fuzz
      if [ "$fuzz_beside" = 1 ]; then
        echo "--- $(count_fuzzers) fuzzers run beside the later stages, ${fuzz_seconds}s each"
        beside build/fuzz/fuzzers run_fuzzers
      else
        run_fuzzers
      fi
      ;;
    package)
      # Release builds of their own: the test builds have another build type
      # and prefix.
      configure build/package "${package_arguments[@]}"
      build build/package
      configure build/arm-package -DCMAKE_TOOLCHAIN_FILE="$arm_toolchain" "${package_arguments[@]}"
      build build/arm-package
      for arch_dir in build/package build/arm-package; do
        rm -f "$arch_dir"/*.deb
        (cd "$arch_dir" && cpack -G DEB >cpack.log 2>&1) || { cat "$arch_dir/cpack.log"; exit 1; }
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
}

# Every stage runs, also after one failed, so that one run shows every
# failure; the run fails if any stage did.
failed=()
for stage in "${stages[@]}"; do
  echo "=== stage: $stage"
  stage_start=$SECONDS
  # errexit holds inside the subshell only where its status is not tested.
  set +e
  (set -e; run_stage "$stage")
  status=$?
  set -e
  result=passed
  if [ "$status" -ne 0 ]; then
    result=FAILED
    failed+=("$stage")
  fi
  stage_times+=("$(printf '%-9s %4d s  %s' "$stage" $((SECONDS - stage_start)) "$result")")
  # The fuzzers beside the later stages keep a core each.
  if [ "$stage" = fuzz ] && [ "$fuzz_beside" = 1 ] && [ "$jobs" -gt $(($(count_fuzzers) + 1)) ]; then
    jobs=$((jobs - $(count_fuzzers)))
  fi
done
beside_report "arm bench" build/arm/benchmarks arm || failed+=("arm-benchmarks")
beside_report fuzzers build/fuzz/fuzzers fuzz || failed+=("fuzzers")
if [ ${#failed[@]} -gt 0 ]; then
  echo "=== stages failed: ${failed[*]}" >&2
  exit 1
fi
echo "=== all stages passed: ${stages[*]}"
