#!/usr/bin/env bash
# Behaviour of cheby-time: the lines it prints, its messages for values it
# cannot read, and its exit status. $1 is the cheby-time executable.
set -u
tool=$1
fails=0

fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

# expect_line NAME VALUE LINE: one value, exit 0, exactly LINE on stdout.
expect_line() {
  local out rc
  out=$("$tool" "$2" 2>/dev/null); rc=$?
  [ "$rc" -eq 0 ] || fail "$1: exit status $rc"
  [ "$out" = "$3" ] || fail "$1: got '$out', want '$3'"
}

expect_line "time string" 1998.123:04:05:06.789 \
  "1998.123:04:05:06.789 578635506.789 2450936.67021747"
expect_line "partial time string" 1980.032 \
  "1980.032:00:00:00.000 2678400.000 2444270.50000000"
expect_line "day 366 normalised" 1999.366 \
  "2000.001:00:00:00.000 631152000.000 2451544.50000000"
expect_line "seconds with prefix" s:123.4567 \
  "1980.001:00:02:03.457 123.457 2444239.50142890"
expect_line "plain negative seconds" -1 \
  "1979.365:23:59:59.000 -1.000 2444239.49998843"
expect_line "plain seconds" 2147483647 \
  "2048.019:03:14:07.000 2147483647.000 2469094.63480324"
expect_line "four digits are a year" 1998 \
  "1998.001:00:00:00.000 568080000.000 2450814.50000000"
expect_line "s: forces seconds" s:1998 \
  "1980.001:00:33:18.000 1998.000 2444239.52312500"
expect_line "Julian date" jd:2444239.5 \
  "1980.001:00:00:00.000 0.000 2444239.50000000"
expect_line "Julian date outside the formatted years" jd:0 \
  "****.***:**:**:**.*** -211182292800.000 0.00000000"

# now: one line whose string reads back and lies near the system clock.
out=$("$tool" now); rc=$?
[ "$rc" -eq 0 ] || fail "now: exit status $rc"
secs=$(echo "$out" | awk '{print int($2)}')
clock=$(( $(date -u +%s) - 315532800 ))
[ $((clock - secs)) -ge 0 ] && [ $((clock - secs)) -le 5 ] \
  || fail "now: $out is not the clock's time ($clock)"
[[ "$out" =~ ^[0-9]{4}\.[0-9]{3}:[0-9]{2}:[0-9]{2}:[0-9]{2}\.000\  ]] \
  || fail "now: malformed line '$out'"

# Unreadable values: one message each naming the value, the others still
# printed, exit status 1.
errfile=$(mktemp); trap 'rm -f "$errfile"' EXIT
out=$("$tool" 1980 bogus 2049.001 s:abc jd: s:nan 0 2>"$errfile"); rc=$?
[ "$rc" -eq 1 ] || fail "bad values: exit status $rc, want 1"
[ "$(echo "$out" | wc -l)" -eq 2 ] || fail "bad values: stdout '$out'"
[ "$(wc -l <"$errfile")" -eq 5 ] || fail "bad values: stderr '$(cat "$errfile")'"
for v in bogus 2049.001 s:abc jd: s:nan; do
  grep -q -- "^cheby-time: $v: " "$errfile" || fail "no message naming '$v'"
done

# No value at all: usage on stderr, exit 2.
"$tool" >/dev/null 2>"$errfile"; rc=$?
[ "$rc" -eq 2 ] || fail "no arguments: exit status $rc, want 2"
grep -q '^usage: cheby-time' "$errfile" || fail "no arguments: no usage"

[ "$fails" -eq 0 ] && echo "all cheby-time checks passed"
[ "$fails" -eq 0 ]
