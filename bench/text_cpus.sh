#!/bin/bash
# `vasquil text` of one long generated document (bench/make_text_pdf.py, 10,000 pages by
# default) on 1, 4, 8 and all of the machine's processors (taskset), each RUNS times (3 by
# default): the median wall, user and system seconds and the context switches of each count.
# More processors should make the wall time fall or hold, and the CPU time (user + system) stay
# near that of 4: the pages a document shares out must not cost more as threads are added.
#
#   bench/text_cpus.sh                                   # build/cmd/vasquil/vasquil
#   VASQUIL=old/vasquil PAGES=1000 CPUS="4 15" RUNS=5 bench/text_cpus.sh
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
vasquil=${VASQUIL:-$root/build/cmd/vasquil/vasquil}
runs=${RUNS:-3}
pages=${PAGES:-10000}
all=$(nproc --all)
cpus=${CPUS:-1 4 8 $all}
command -v taskset >/dev/null || { echo "taskset is not installed (Debian package util-linux)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed (Debian package time)" >&2; exit 1; }
[ -x "$vasquil" ] || { echo "no vasquil program at $vasquil (set VASQUIL)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pdf=$work/doc.pdf
python3 "$here/make_text_pdf.py" "$pdf" "$pages" >/dev/null

printf '%5s  %8s  %8s  %8s  %8s  %9s\n' cpus wall_s user_s sys_s cpu_s switches
for n in $cpus; do
  [ "$n" -le "$all" ] || continue
  : >"$work/runs"
  for _ in $(seq "$runs"); do
    /usr/bin/time -f '%e %U %S %c %w' -o "$work/time.log" \
      taskset -c "0-$((n - 1))" "$vasquil" text -q "$pdf" >/dev/null 2>&1 || true
    awk '{ printf "%.2f %.2f %.2f %.2f %d\n", $1, $2, $3, $2 + $3, $4 + $5 }' "$work/time.log" >>"$work/runs"
  done
  # The run of median CPU time (what a loaded machine changes least).
  sort -n -k4 "$work/runs" | awk -v n="$n" '{ a[NR] = $0 } END { split(a[int((NR + 1) / 2)], f, " ");
    printf "%5d  %8s  %8s  %8s  %8s  %9s\n", n, f[1], f[2], f[3], f[4], f[5] }'
done
