#!/bin/bash
# The peak memory of `vasquil batch` as the folder grows: folders of 100, 1,000, 5,000 and 20,000 small
# text invoices (the same files each time), each run RUNS times (3 by default). Prints for each
# size the median peak resident memory, the CPU time (user + system) and the bytes of results
# written. Memory flat in the folder's size means the peak stays about the same from the
# smallest folder to the largest.
#
#   bench/batch_memory.sh                               # build/cmd/vasquil/vasquil
#   VASQUIL=old/vasquil FILES="100 5000" RUNS=5 bench/batch_memory.sh
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
vasquil=${VASQUIL:-$root/build/cmd/vasquil/vasquil}
runs=${RUNS:-3}
sizes=${FILES:-100 1000 5000 20000}
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed (Debian package time)" >&2; exit 1; }
[ -x "$vasquil" ] || { echo "no vasquil program at $vasquil (set VASQUIL)" >&2; exit 1; }

work=$(mktemp -d /tmp/corvalen-batch-memory-XXXXXX)
trap 'rm -rf "$work"' EXIT
vendors=("Acme Supply Co." "Corner Market" "Blue Bistro" "City Pharmacy" "Office Depot")

printf '%7s  %9s  %8s  %11s\n' files 'peak MiB' 'CPU s' 'results MiB'
for n in $sizes; do
  in=$work/in-$n
  mkdir -p "$in"
  for ((i = 0; i < n; i++)); do
    printf 'INVOICE\n%s\n123 Main Street\nInvoice Number: INV-%05d\nDate: 03/%02d/2024\nBill To: Jane Doe\n\nWidgets  %d x 4.50\nSubtotal: $%d.00\nTax: $1.20\nTotal: $%d.20\n' \
      "${vendors[$((i % 5))]}" $i $((i % 28 + 1)) $((i % 9 + 1)) $((i % 90 + 10)) $((i % 90 + 11)) \
      >"$in/$(printf '%05d' $i)-invoice.txt"
  done
  : >"$work/runs"
  for ((r = 0; r < runs; r++)); do
    rm -rf "$work/out"
    /usr/bin/time -f '%M %U %S' -o "$work/time.log" "$vasquil" batch --in "$in" --out "$work/out" >/dev/null 2>&1 || true
    bytes=$(du -sb "$work/out" | cut -f1)
    awk -v b="$bytes" 'END { printf "%d %.2f %d\n", $1, $2 + $3, b }' "$work/time.log" >>"$work/runs"
  done
  sort -n "$work/runs" | awk -v n="$n" '{ a[NR] = $0 } END { split(a[int((NR + 1) / 2)], m, " ");
    printf "%7d  %9.1f  %8.2f  %11.1f\n", n, m[1] / 1024, m[2], m[3] / 1048576 }'
  rm -rf "$in" "$work/out"
done
