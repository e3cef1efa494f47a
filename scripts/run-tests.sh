#!/usr/bin/env bash
# Everything `make test` runs, in order, on the build directory given as $1
# (already built):
#   1. every test of the normal build;
#   2. every test again, built with AddressSanitizer and
#      UndefinedBehaviorSanitizer (halting on the first report);
#   3. the concurrency tests of the server, built with ThreadSanitizer;
#   4. each fuzz target: its seed corpus replayed, then FUZZ_SECONDS (60) of
#      fuzzing.
# CHEBY_QUICK=1 runs step 1 only. Prints a summary of the steps at the end.
set -uo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
jobs=$(nproc)
root=$(pwd)
results=()
failed=0

step() {  # step NAME COMMAND...
  local name=$1
  shift
  echo
  echo "==== $name"
  local t0=$SECONDS
  if "$@"; then
    results+=("passed  $name ($((SECONDS - t0)) s)")
  else
    results+=("FAILED  $name ($((SECONDS - t0)) s)")
    failed=1
  fi
}

configure_and_build() {  # DIR SANITIZERS
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCHEBY_WERROR=ON \
    -DCHEBY_SANITIZE="$2" -DCHEBY_BUILD_BENCH=OFF >/dev/null &&
    cmake --build "$1" -j "$jobs"
}

run_ctest() {  # DIR [ctest args...]
  local dir=$1
  shift
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 900 "$@"
}

step "tests" run_ctest "$build"

if [ "${CHEBY_QUICK:-0}" != 1 ]; then
  export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
  export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp"
  step "build with address,undefined sanitizers" configure_and_build "$build-asan" address,undefined
  step "tests under address,undefined sanitizers" run_ctest "$build-asan"
  step "build with thread sanitizer" configure_and_build "$build-tsan" thread
  step "concurrency tests under thread sanitizer" run_ctest "$build-tsan" -L concurrency --no-tests=error
  step "fuzzing" scripts/run-fuzz.sh "$build-fuzz"
fi

echo
echo "==== summary"
printf '%s\n' "${results[@]}"
[ -f "$build-fuzz/fuzz-summary.txt" ] && [ "${CHEBY_QUICK:-0}" != 1 ] && cat "$build-fuzz/fuzz-summary.txt"
exit $failed
