#!/usr/bin/env bash
# cheby-fit on OEM files written here: the polynomial file it writes is
# listed by cheby-dump with contiguous nodes over the span; the summary, the
# plain progress lines, the -v messages and the SVG report agree with the
# file node by node; a file with a gap is fitted in pieces into one file; a
# long OBJECT_NAME gives way to OBJECT_ID; an error between samples beyond
# the tolerance is reported, and fails the run with --strict; bad input is
# refused with a message and a non-zero status.
set -u
fit=$1
dump=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# A circular orbit of 7000 km inclined 51.6 degrees, in km and km/s, one
# segment of data lines every 60 s on [FROM, TO] seconds of 2024-001
# (1388534400 s from 1980). VSCALE multiplies the velocities; META holds
# extra metadata lines; SPACING replaces the 60 s; every second line holds
# the position SHIFT seconds later along the orbit than its epoch.
segment() {
  local from=$1 to=$2 vscale=${3:-1} meta=${4:-} name=${5:-TESTSAT} spacing=${6:-60} shift=${7:-0}
  echo "META_START"
  echo "OBJECT_NAME = $name"
  echo "OBJECT_ID = 2024-000A"
  echo "CENTER_NAME = EARTH"
  echo "REF_FRAME = EME2000"
  echo "TIME_SYSTEM = UTC"
  awk -v a="$from" -v b="$to" 'BEGIN {
    printf "START_TIME = 2024-001T%02d:%02d:%02d\n", a / 3600, (a % 3600) / 60, a % 60
    printf "STOP_TIME = 2024-001T%02d:%02d:%02d\n", b / 3600, (b % 3600) / 60, b % 60 }'
  [ -n "$meta" ] && printf '%b' "$meta"
  echo "META_STOP"
  awk -v a="$from" -v b="$to" -v k="$vscale" -v dt="$spacing" -v shift="$shift" 'BEGIN {
    r = 7000.0; mu = 398600.4418; n = sqrt(mu / (r * r * r)); inc = 51.6 * atan2(0, -1) / 180;
    for (t = a; t <= b; t += dt) {
      u = n * (t + (((t - a) / dt) % 2) * shift); x = r * cos(u); y = r * sin(u) * cos(inc); z = r * sin(u) * sin(inc);
      vx = -r * n * sin(u) * k; vy = r * n * cos(u) * cos(inc) * k; vz = r * n * cos(u) * sin(inc) * k;
      h = int(t / 3600); m = int((t % 3600) / 60); s = t % 60;
      printf "2024-001T%02d:%02d:%06.3f %.9f %.9f %.9f %.12f %.12f %.12f\n", h, m, s, x, y, z, vx, vy, vz
    }
  }'
}
header() {
  echo "CCSDS_OEM_VERS = 2.0"
  echo "COMMENT circular test orbit"
  echo "CREATION_DATE = 2024-001T00:00:00"
  echo "ORIGINATOR = TEST"
}
{ header; segment 0 21600; } > "$dir/sat.oem"

# Time strings of 2024 day 1 as seconds from 1980, for the checks below.
secs_awk='function secs(s) { return 1388534400 + substr(s, 10, 2) * 3600 + substr(s, 13, 2) * 60 + substr(s, 16, 2) }'

out=$("$fit" "$dir/sat.oem" -o "$dir/sat.poly" --report "$dir/sat.svg" 2>"$dir/err") ||
  fail "exit status $?: $(cat "$dir/err")"
echo "$out" | grep -q '^target *TESTSAT$' || fail "summary target: $out"
echo "$out" | grep -q '^nodes *[0-9]' || fail "summary nodes: $out"
echo "$out" | grep -q '^degrees used  *[0-9]' || fail "summary degrees: $out"
echo "$out" | grep -q '^largest error 0\.00[0-9]* arcsec' || fail "summary error: $out"
echo "$out" | grep -q '^time taken' || fail "summary time: $out"
[ -s "$dir/err" ] && ! grep -qv '^progress' "$dir/err" || fail "unexpected messages: $(cat "$dir/err")"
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

# The report: one bar per node, in time order, with the node's span and
# degree as the file holds them, each node's error within the tolerance,
# and the largest of them the summary's.
grep -q '<svg' "$dir/sat.svg" && grep -q '</svg>' "$dir/sat.svg" || fail "report is not SVG"
sed -n 's/.*<title>\(2024\.[0-9:]*\) - \(2024\.[0-9:]*\) degree \([0-9]*\), largest error \([0-9.]*\) arcsec<\/title>.*/\1 \2 \3 \4/p' \
  "$dir/sat.svg" > "$dir/report_nodes"
[ "$(wc -l < "$dir/report_nodes")" -eq "$nodes" ] || fail "report holds $(wc -l < "$dir/report_nodes") node bars, not $nodes"
echo "$listing" | awk -F, '/^[0-9-]+,[0-9-]+,[0-9]+$/ { print $1, $2, $3 }' | sort -n > "$dir/file_nodes"
awk "$secs_awk"' { print secs($1), secs($2), $3 }' "$dir/report_nodes" | sort -n > "$dir/report_spans"
cmp -s "$dir/file_nodes" "$dir/report_spans" ||
  fail "report nodes differ from the file's: $(diff "$dir/file_nodes" "$dir/report_spans" | head -5)"
largest=$(echo "$out" | awk '/^largest error/ { print $3 }')
awk -v tol=0.01 -v largest="$largest" '
  { if ($4 > tol) bad = "node error " $4 " above the tolerance"; if ($4 > max) max = $4 }
  END { if (sprintf("%.6f", max) != largest) bad = "largest node error " max " is not the summary'"'"'s " largest
        if (bad != "") { print bad; exit 1 } }' "$dir/report_nodes" || fail "report errors"

# -v on a part of the span, with a target and text of our own: every "Fit"
# message is a node of the file with its degree and an error within the
# tolerance; every "Failed to Fit" interval has an error beyond it.
out=$("$fit" "$dir/sat.oem" -o "$dir/part.poly" --target PART --text "part of it" \
  --from 2024.001:01:00:00 --to 2024-001T02:00:00 --tolerance 0.1 --max-degree 9 -v 2>/dev/null) ||
  fail "partial fit exit status"
listing=$("$dump" "$dir/part.poly") || fail "dump of partial fit"
echo "$listing" | grep -q '^text    part of it$' || fail "text: $listing"
echo "$listing" | grep -q '^target  PART$' || fail "target: $listing"
echo "$listing" | awk -F, '/^[0-9-]+,[0-9-]+,[0-9]+$/ { print $1, $2, $3 }' | sort -n > "$dir/file_nodes"
echo "$out" | awk -v tol=0.1 -v nodes="$dir/fit_nodes" "$secs_awk"'
  /^Fit / { kind = "fit"; print secs($2), secs($4), $7 > nodes; next }
  /^Failed to Fit / { kind = "failed"; failed++; next }
  /^    Maximum Angular Error is / {
    if (kind == "fit" && $5 > tol) bad = "fit with error " $5
    if (kind == "failed" && $5 <= tol) bad = "failed fit with error " $5
    kind = ""
  }
  END { if (failed == 0) bad = "no interval was bisected"; if (bad != "") { print bad; exit 1 } }' ||
  fail "verbose messages: $out"
sort -n "$dir/fit_nodes" -o "$dir/fit_nodes"
cmp -s "$dir/file_nodes" "$dir/fit_nodes" ||
  fail "Fit messages differ from the file's nodes: $(diff "$dir/file_nodes" "$dir/fit_nodes" | head -5)"
[ "$(head -1 "$dir/fit_nodes" | cut -d' ' -f1)" = 1388538000 ] || fail "part does not start at 01:00"
[ "$(tail -1 "$dir/fit_nodes" | cut -d' ' -f2)" = 1388541600 ] || fail "part does not end at 02:00"

# Two segments with a gap: one file, nodes on both spans, none in the gap.
{ header; segment 0 3600; segment 5400 9000; } > "$dir/gap.oem"
out=$("$fit" "$dir/gap.oem" -o "$dir/gap.poly" 2>"$dir/err") || fail "gap fit: $(cat "$dir/err")"
echo "$out" | grep -q '^pieces        2 ' || fail "gap summary: $out"
listing=$("$dump" "$dir/gap.poly") || fail "dump of gap fit"
echo "$listing" | awk -F, '
  /^[0-9-]+,[0-9-]+,[0-9]+$/ {
    if ($1 < 1388538000 && $2 > 1388538000) bad = "node across the first span end " $0
    if ($1 < 1388539800 && $2 > 1388538000) bad = "node in the gap " $0
    if ($1 == 1388534400) a = 1; if ($2 == 1388538000) b = 1
    if ($1 == 1388539800) c = 1; if ($2 == 1388543400) d = 1
  }
  END { if (!(a && b && c && d)) bad = "spans not covered"; if (bad != "") { print bad; exit 1 } }' ||
  fail "gap nodes: $listing"
err=$("$fit" "$dir/gap.oem" -o "$dir/x.poly" --from 2024.001:00:30 --to 2024.001:01:40 2>&1) &&
  fail "--from/--to across the gap accepted"
case "$err" in *"across a gap"*) ;; *) fail "gap message: $err" ;; esac

# OBJECT_NAME over 15 characters: OBJECT_ID is the target, and the summary
# says so.
{ header; segment 0 3600 1 "" "A NAME OF TWENTY CHARS"; } > "$dir/long.oem"
out=$("$fit" "$dir/long.oem" -o "$dir/long.poly" 2>/dev/null) || fail "long name fit"
echo "$out" | grep -q '^target *2024-000A (from OBJECT_ID; OBJECT_NAME "A NAME OF TWENTY CHARS" is longer than 15 characters)$' ||
  fail "long name summary: $out"
"$dump" "$dir/long.poly" | grep -q '^target  2024-000A$' || fail "long name file"

# Data lines every 30 s, every second one 0.01 s ahead along the orbit,
# read by LINEAR interpolation: the engine's samples every 60 s see only the
# others and fit one smooth node; the check between samples finds the
# displaced lines, some arcseconds off.
{ header; segment 0 3600 1 "INTERPOLATION = LINEAR\nINTERPOLATION_DEGREE = 1\n" TESTSAT 30 0.01; } > "$dir/bumpy.oem"
out=$("$fit" "$dir/bumpy.oem" -o "$dir/bumpy.poly" 2>"$dir/err") || fail "bumpy fit exit status $?"
grep -q '^cheby-fit: warning: the largest error found between samples, [0-9.]* arcsec at 2024\.001:.*, exceeds the tolerance of 0.01 arcsec' "$dir/err" ||
  fail "no warning for an error beyond the tolerance: $(cat "$dir/err")"
[ -s "$dir/bumpy.poly" ] || fail "no file written without --strict"
"$fit" "$dir/bumpy.oem" -o "$dir/strict.poly" --strict >/dev/null 2>"$dir/err"
status=$?
[ "$status" -eq 3 ] || fail "--strict exit status $status, want 3"
grep -q '^cheby-fit: error: the largest error found between samples' "$dir/err" || fail "strict message: $(cat "$dir/err")"
[ -e "$dir/strict.poly" ] && fail "--strict left a file"
"$fit" "$dir/sat.oem" -o "$dir/strict.poly" --strict >/dev/null 2>"$dir/err" ||
  fail "--strict on a clean fit: $(cat "$dir/err")"

# On a terminal the bar is redrawn at most 10 times a second (plus the
# final state), not once per node: a fit of hundreds of short nodes under a
# pseudo-terminal, the redraws counted against the time it took.
{ header; segment 0 43200; } > "$dir/half_day.oem"
began=$(date +%s.%N)
script -qec "'$fit' '$dir/half_day.oem' -o '$dir/half_day.poly' --tolerance 0.0005 --max-degree 6" \
  /dev/null > "$dir/tty" || fail "fit on a terminal: $(cat "$dir/tty")"
ended=$(date +%s.%N)
redraws=$(tr '\r' '\n' < "$dir/tty" | grep -c '^\[[#.]*\]')
tty_nodes=$(tr -d '\r' < "$dir/tty" | awk '/^nodes/ { print $2 }')
[ "${tty_nodes:-0}" -gt 100 ] || fail "too few nodes to tell: $tty_nodes"
awk -v n="$redraws" -v a="$began" -v b="$ended" 'BEGIN { exit !(n >= 1 && n <= 10 * (b - a) + 2) }' ||
  fail "$redraws redraws in $(awk -v a="$began" -v b="$ended" 'BEGIN { print b - a }') s for $tty_nodes nodes"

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
(cd "$dir" && "$fit" sat.oem -o --help >/dev/null 2>&1) && fail "-o --help accepted"
[ -e "$dir/--help" ] && fail "a file named --help was written"
echo "ok"
