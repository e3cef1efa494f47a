#!/usr/bin/env bash
# The main job: dumps the sample polynomial file.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
"$build/tools/cheby-dump" tests/data/sample.poly
