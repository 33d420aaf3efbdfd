#!/bin/bash
# The text layer's cost per page as documents grow: `vasquil text -q` and `pdftotext` on generated
# documents of 10, 100, 1,000 and 10,000 pages (bench/make_text_pdf.py, the same pages each
# time), each run RUNS times (3 by default), the two programs in turn so a busy moment of a shared
# machine costs both alike. Prints for each size the median CPU time (user + system, what a loaded
# machine changes least) per page of each program, their ratio (ours over pdftotext's), and the
# peak memory and page faults of our median run. Flat per page means the milliseconds a page stay
# the same from the smallest document to the largest.
#
#   bench/pages_scaling.sh                              # build/cmd/vasquil/vasquil
#   VASQUIL=old/vasquil PAGES="10 1000" RUNS=5 bench/pages_scaling.sh
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
vasquil=${VASQUIL:-$root/build/cmd/vasquil/vasquil}
runs=${RUNS:-3}
sizes=${PAGES:-10 100 1000 10000}
command -v pdftotext >/dev/null || { echo "pdftotext is not installed" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed (Debian package time)" >&2; exit 1; }
[ -x "$vasquil" ] || { echo "no vasquil program at $vasquil (set VASQUIL)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# measure FILE PROGRAM: one run; prints "cpu_seconds peak_kib page_faults".
measure() {
  local f=$1 program=$2 log=$work/time.log
  if [ "$program" = pdftotext ]; then
    /usr/bin/time -f '%U %S %M %R' -o "$log" pdftotext -q "$f" - >/dev/null || true
  else
    /usr/bin/time -f '%U %S %M %R' -o "$log" "$vasquil" text -q "$f" >/dev/null 2>&1 || true
  fi
  awk 'END { printf "%.3f %d %d\n", $1 + $2, $3, $4 }' "$log"
}

# median FILE: the middle line of FILE sorted by its first field.
median() { sort -n "$1" | awk '{ a[NR] = $0 } END { print a[int((NR + 1) / 2)] }'; }

printf '%7s  %14s  %14s  %6s  %9s  %8s\n' pages 'vasquil ms/pg' 'pdftotext ms/pg' ratio 'peak MiB' faults
for n in $sizes; do
  f=$work/pages-$n.pdf
  python3 "$here/make_text_pdf.py" "$f" "$n"
  : >"$work/ours" && : >"$work/theirs"
  for ((r = 0; r < runs; r++)); do
    measure "$f" vasquil >>"$work/ours"
    measure "$f" pdftotext >>"$work/theirs"
  done
  read -r ocpu orss oflt < <(median "$work/ours")
  read -r tcpu _ _ < <(median "$work/theirs")
  awk -v n="$n" -v o="$ocpu" -v t="$tcpu" -v m="$orss" -v p="$oflt" 'BEGIN {
    printf "%7d  %14.3f  %15.3f  %6.2f  %9.1f  %8d\n", n, 1000 * o / n, 1000 * t / n, (t > 0 ? o / t : 0), m / 1024, p }'
  rm -f "$f"
done
