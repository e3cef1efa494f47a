#!/usr/bin/env bash
# Runs every test of the build directory given as $1 and prints the summary.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600
