#!/usr/bin/env bash
# cheby-fit on an OEM file written here: the polynomial file it writes is
# listed by cheby-dump with contiguous nodes over the span; the summary, the
# plain progress lines, the -v messages and the SVG report are there; bad
# input is refused with a message and a non-zero status.
set -u
fit=$1
dump=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# A circular orbit of 7000 km inclined 51.6 degrees, every 60 s for 6 hours
# from 2024-001T00:00:00 (1388534400 s from 1980), in km and km/s.
oem() {
  echo "CCSDS_OEM_VERS = 2.0"
  echo "COMMENT circular test orbit"
  echo "CREATION_DATE = 2024-001T00:00:00"
  echo "ORIGINATOR = TEST"
  echo "META_START"
  echo "OBJECT_NAME = TESTSAT"
  echo "OBJECT_ID = 2024-000A"
  echo "CENTER_NAME = EARTH"
  echo "REF_FRAME = EME2000"
  echo "TIME_SYSTEM = UTC"
  echo "START_TIME = 2024-001T00:00:00"
  echo "STOP_TIME = 2024-001T06:00:00"
  echo "META_STOP"
  awk 'BEGIN {
    r = 7000.0; mu = 398600.4418; n = sqrt(mu / (r * r * r)); inc = 51.6 * atan2(0, -1) / 180;
    for (t = 0; t <= 21600; t += 60) {
      u = n * t; x = r * cos(u); y = r * sin(u) * cos(inc); z = r * sin(u) * sin(inc);
      vx = -r * n * sin(u); vy = r * n * cos(u) * cos(inc); vz = r * n * cos(u) * sin(inc);
      h = int(t / 3600); m = int((t % 3600) / 60); s = t % 60;
      printf "2024-001T%02d:%02d:%06.3f %.9f %.9f %.9f %.12f %.12f %.12f\n", h, m, s, x, y, z, vx, vy, vz
    }
  }'
}
oem > "$dir/sat.oem"

out=$("$fit" "$dir/sat.oem" -o "$dir/sat.poly" --report "$dir/sat.svg" 2>"$dir/err") ||
  fail "exit status $?: $(cat "$dir/err")"
echo "$out" | grep -q '^target *TESTSAT$' || fail "summary target: $out"
echo "$out" | grep -q '^nodes *[0-9]' || fail "summary nodes: $out"
echo "$out" | grep -q '^degrees used  *[0-9]' || fail "summary degrees: $out"
echo "$out" | grep -q '^largest error 0\.00[0-9]* arcsec' || fail "summary error: $out"
echo "$out" | grep -q '^time taken' || fail "summary time: $out"
# Not a terminal: plain progress lines up to 100 %.
grep -q '^progress 100% (fitted to 2024.001:06:00:00)$' "$dir/err" || fail "progress: $(cat "$dir/err")"
grep -q '\[#' "$dir/err" && fail "progress bar drawn on a pipe"

listing=$("$dump" "$dir/sat.poly") || fail "cheby-dump exit status $?"
echo "$listing" | grep -q '^target  TESTSAT$' || fail "dump target: $listing"
echo "$listing" | grep -q '^start   1388534400$' || fail "dump start: $listing"
echo "$listing" | grep -q '^end     1388556000$' || fail "dump end: $listing"
nodes=$(echo "$out" | awk '/^nodes/ {print $2}')
echo "$listing" | grep -q "^nodes   $nodes\$" || fail "dump node count: $listing"
# Nodes are listed last first and meet at their boundaries.
echo "$listing" | awk -F, -v first=1388534400 -v last=1388556000 '
  /^[0-9-]+,[0-9-]+,[0-9]+$/ {
    if (count == 0 && $2 != last) bad = "first listed node does not end the span"
    if (count > 0 && $2 != prev) bad = "gap before " $0
    if ($3 < 5 || $3 > 17) bad = "degree out of range in " $0
    prev = $1; count++
  }
  END { if (prev != first) bad = "span start not covered"; if (bad != "") { print bad; exit 1 } }' ||
  fail "node boundaries"

grep -q '<svg' "$dir/sat.svg" && grep -q '</svg>' "$dir/sat.svg" || fail "report is not SVG"
[ "$(grep -c '<rect x=' "$dir/sat.svg")" -ge "$nodes" ] || fail "report lacks node bars"

# -v, a part of the span, and a target and text of our own.
out=$("$fit" "$dir/sat.oem" -o "$dir/part.poly" --target PART --text "part of it" \
  --from 2024.001:01:00:00 --to 2024-001T02:00:00 --tolerance 0.1 --max-degree 12 -v 2>/dev/null) ||
  fail "partial fit exit status"
echo "$out" | grep -q '^Fit 2024.001:01:00:00 - .* with Degree [0-9]* Chebychev Polynomial$' ||
  echo "$out" | grep -q '^Failed to Fit 2024.001:01:00:00 - 2024.001:02:00:00$' ||
  fail "verbose messages: $out"
echo "$out" | grep -q '^    Maximum Angular Error is [0-9.]* Arcseconds at 2024\.001:' ||
  fail "verbose error line: $out"
listing=$("$dump" "$dir/part.poly") || fail "dump of partial fit"
echo "$listing" | grep -q '^text    part of it$' || fail "text: $listing"
echo "$listing" | grep -q '^target  PART$' || fail "target: $listing"

# Refusals.
err=$("$fit" "$dir/sat.oem" -o "$dir/x.poly" --from 2024.001:05:00:00 --to 2024.001:07:00:00 2>&1) &&
  fail "span past the file accepted"
case "$err" in *"has no states"*) ;; *) fail "span message: $err" ;; esac
sed '16s/.*/2024-001T00:02:00 1 2 3/' "$dir/sat.oem" > "$dir/bad.oem"
err=$("$fit" "$dir/bad.oem" -o "$dir/x.poly" 2>&1) && fail "malformed OEM accepted"
case "$err" in *"$dir/bad.oem:16:"*) ;; *) fail "malformed message: $err" ;; esac
sed 's/TIME_SYSTEM = UTC/TIME_SYSTEM = TT/' "$dir/sat.oem" > "$dir/tt.oem"
err=$("$fit" "$dir/tt.oem" -o "$dir/x.poly" 2>&1) && fail "TT accepted"
case "$err" in *"TIME_SYSTEM TT"*) ;; *) fail "time system message: $err" ;; esac
"$fit" "$dir/sat.oem" -o "$dir/x.poly" --target SIXTEEN_CHARS_XX >/dev/null 2>&1 && fail "long target"
"$fit" "$dir/sat.oem" -o "$dir/x.poly" --min-degree 4 >/dev/null 2>&1 && fail "min degree 4"
"$fit" "$dir/sat.oem" -o "$dir/x.poly" --step 0 >/dev/null 2>&1 && fail "step 0"
"$fit" "$dir/sat.oem" >/dev/null 2>&1 && fail "no output accepted"
[ -e "$dir/x.poly" ] && fail "a refused run left a file"
echo "ok"
