#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds and runs an outside
# project against it with find_package(cheby).
set -eu
build=$1
sanitize=${2:-}   # the sanitizers the libraries were built with, if any
src=$(cd "$(dirname "$0")" && pwd)/install
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
test -f "$work/prefix/include/cheby/polynomial/mt_cheby.h"
test -f "$work/prefix/include/cheby/pio/pio_pkg.h"
flags=()
[ -n "$sanitize" ] && flags=(-DCMAKE_CXX_FLAGS="-fsanitize=$sanitize")
cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" "${flags[@]}" >/dev/null
cmake --build "$work/build" >/dev/null
"$work/build/consumer" "$work/x.poly"
