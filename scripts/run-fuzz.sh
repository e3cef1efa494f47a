#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour
# sanitizers), replays each seed corpus, then fuzzes each target for
# FUZZ_SECONDS (default 60). A crash, hang, leak or sanitizer report fails.
# Usage: scripts/run-fuzz.sh [BUILD_DIR] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
shift || true
seconds=${FUZZ_SECONDS:-60}
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(fuzz_pio_decode fuzz_pio_read fuzz_poly_file fuzz_time_str)
  [ -f fuzz/fuzz_oem.cpp ] && targets+=(fuzz_oem)
fi

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCHEBY_FUZZ=ON -DCHEBY_SANITIZE=address,undefined -DCHEBY_BUILD_TESTS=OFF \
  -DCHEBY_BUILD_BENCH=OFF -DCHEBY_BUILD_SERVER=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

work=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
trap 'rm -rf "$work"' EXIT
export TMPDIR=$work
summary=$build/fuzz-summary.txt
: > "$summary"
for t in "${targets[@]}"; do
  seeds=fuzz/corpus/${t#fuzz_}
  corpus=$work/$t
  mkdir -p "$corpus"
  cp "$seeds"/* "$corpus"/
  echo "== $t: replaying $(ls "$seeds" | wc -l) seeds"
  "$build/fuzz/$t" -runs=0 "$seeds" 2>"$work/$t.replay.log" || { cat "$work/$t.replay.log"; exit 1; }
  echo "== $t: fuzzing for ${seconds}s"
  if ! "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$work/$t-" "$corpus" 2>"$work/$t.log"; then
    tail -n 60 "$work/$t.log"
    ls "$work"/"$t"-* 2>/dev/null && for a in "$work"/"$t"-*; do echo "crashing input $a:"; od -A d -t x1 "$a" | head -20; done
    exit 1
  fi
  runs=$(grep -Eo 'Done [0-9]+ runs' "$work/$t.log" | grep -Eo '[0-9]+' | tail -n 1)
  echo "$t ${runs:-0} executions in ${seconds}s" | tee -a "$summary"
done
