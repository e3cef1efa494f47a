#!/usr/bin/env bash
# The command-line conventions every tool keeps: --help prints the usage on
# standard output and exits 0; --version prints "NAME VERSION" and exits 0;
# an unknown option is a usage error (exit 2, named on standard error); and
# none of these writes a file, least of all one named like an option.
# Usage: tool_options_test.sh VERSION TOOL_PATH...
set -u
version=$1
shift
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

# run NAME TOOL ARGS...: runs TOOL in an empty directory; sets status, out
# and err, and fails when the run left a file there.
run() {
  local name=$1 tool=$2
  shift 2
  rm -rf "$dir/cwd" && mkdir "$dir/cwd"
  (cd "$dir/cwd" && "$tool" "$@" >"$dir/out" 2>"$dir/err" </dev/null)
  status=$?
  out=$(cat "$dir/out")
  err=$(cat "$dir/err")
  local left
  left=$(ls -A "$dir/cwd")
  [ -z "$left" ] || fail "$name $*: left a file: $left"
}

for tool in "$@"; do
  name=$(basename "$tool")
  for help in --help -h; do
    run "$name" "$tool" "$help"
    [ "$status" -eq 0 ] || fail "$name $help: exit status $status"
    [[ "$out" == "usage: $name "* ]] || fail "$name $help: stdout '$out'"
    [ -z "$err" ] || fail "$name $help: stderr '$err'"
  done
  run "$name" "$tool" --version
  [ "$status" -eq 0 ] || fail "$name --version: exit status $status"
  [ "$out" = "$name $version" ] || fail "$name --version: '$out', want '$name $version'"
  [ -z "$err" ] || fail "$name --version: stderr '$err'"
  for bogus in --bogus -x; do
    # Alone, and where a file name would stand.
    for args in "$bogus" "$bogus out.poly" "out.poly $bogus"; do
      # shellcheck disable=SC2086
      run "$name" "$tool" $args
      [ "$status" -eq 2 ] || fail "$name $args: exit status $status, want 2"
      [[ "$err" == *"unknown option $bogus"* ]] || fail "$name $args: stderr '$err'"
      [ -z "$out" ] || fail "$name $args: stdout '$out'"
    done
  done
done

[ "$fails" -eq 0 ] && echo "all tool option checks passed"
[ "$fails" -eq 0 ]
