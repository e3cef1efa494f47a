#!/usr/bin/env bash
# cheby-dump on a known file (text and JSON), on a missing file and on a
# file that is not a polynomial file.
set -u
dump=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# One node of degree 1 from 0 to 60, target X, text T.
printf '\x70\x69\x6F\x01\x15MT_CHEBY_FILE_VER_01\x00\x01\x02T\x00\x01\x02X\x00\x00\x01\x3C\x01\x01\x00\x01\x3C\x01\x02\x01\x01\x01\x01\x01\x01\x00\x00\x81\x80\x00\x01\x40\x00\x00' > "$dir/x.poly"

out=$("$dump" "$dir/x.poly") || fail "exit status $?"
expected='version MT_CHEBY_FILE_VER_01
text    T
target  X
start   0
end     60
nodes   1
start,end,degree
0,60,1'
[ "$out" = "$expected" ] || fail "text output: $out"

out=$("$dump" "$dir/x.poly" --json) || fail "json exit status"
[ "$out" = "{\"file\":\"$dir/x.poly\",\"version\":\"MT_CHEBY_FILE_VER_01\",\"text\":\"T\",\"target\":\"X\",\"start\":0,\"end\":60,\"nodes\":[{\"start\":0,\"end\":60,\"degree\":1}]}" ] || fail "json output: $out"

err=$("$dump" "$dir/missing.poly" 2>&1 >/dev/null) && fail "missing file accepted"
case "$err" in *"$dir/missing.poly"*"cannot be opened"*) ;; *) fail "missing-file message: $err" ;; esac

echo "not a polynomial file" > "$dir/junk.txt"
err=$("$dump" "$dir/junk.txt" 2>&1 >/dev/null) && fail "junk accepted"
case "$err" in *"$dir/junk.txt"*"not a polynomial file"*) ;; *) fail "junk message: $err" ;; esac

"$dump" >/dev/null 2>&1 && fail "no argument accepted"
echo "ok"
