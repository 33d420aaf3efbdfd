#!/bin/bash
# Times `vasquil batch` against the same parses run on every core with
# `xargs -P$(nproc) vasquil parse --auto-heal`, the plain way of using every core, over two
# folders: 200 mixed documents from the shared corpus (text PDFs, Word files, text invoices and
# scans), and "scattered": four one-page scans 20 files apart among 76 text invoices (a slow
# document among quick ones, as inboxes are). Prints the median of RUNS runs of each and their
# ratio (the goal: batch within 1.2x of xargs on any ordering). With a second program, the batch
# results of both are compared file by file (they must not differ).
#
#   bench/folder_bench.sh build/cmd/vasquil/vasquil [OTHER_VASQUIL]
#   RUNS=5 CORPUS=/work/shared/corpus bench/folder_bench.sh build/cmd/vasquil/vasquil
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: $0 VASQUIL [OTHER_VASQUIL]" >&2; exit 2; }
program=$(realpath "$1")
other=${2:+$(realpath "$2")}
corpus=${CORPUS:-/work/shared/corpus}
runs=${RUNS:-3}

work=$(mktemp -d /tmp/corvalen-folder-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
set_dir=$work/set
mkdir -p "$set_dir"
jobs=$(nproc)
here=$(cd "$(dirname "$0")" && pwd)

# The set: every text PDF and Word file twice, every scan once, and text invoices up to 200.
n=0
add() { cp "$1" "$set_dir/$(printf '%03d' $n)-$(basename "$1")"; n=$((n + 1)); }
for round in 1 2; do
  for f in "$corpus"/pdf-text/*.pdf "$corpus"/docx/*.docx; do add "$f"; done
done
for f in "$corpus"/pdf-scanned/*.pdf; do add "$f"; done
vendors=("Acme Supply Co." "Corner Market" "Blue Bistro" "City Pharmacy" "Office Depot")
while [ $n -lt 200 ]; do
  v=${vendors[$((n % 5))]}
  printf 'INVOICE\n%s\n123 Main Street\nInvoice Number: INV-%05d\nDate: 03/%02d/2024\nBill To: Jane Doe\n\nWidgets  %d x 4.50\nSubtotal: $%d.00\nTax: $1.20\nTotal: $%d.20\n' \
    "$v" $n $((n % 28 + 1)) $((n % 9 + 1)) $((n % 90 + 10)) $((n % 90 + 11)) >"$set_dir/$(printf '%03d' $n)-invoice.txt"
  n=$((n + 1))
done
echo "set: $(ls "$set_dir" | wc -l) files ($(ls "$set_dir" | grep -c '\.pdf$') PDF, $(ls "$set_dir" | grep -c '\.docx$') DOCX, $(ls "$set_dir" | grep -c '\.txt$') text)"


# The scattered set: a one-page scan at 0, 20, 40 and 60 among text invoices, 80 files.
scattered_dir=$work/scattered
mkdir -p "$scattered_dir"
python3 "$here/make_scan_pdf.py" "$corpus/pdf-text/pdfminer-dmca.pdf" "$work/one-page-scan.pdf" 1
for i in $(seq 0 79); do
  if [ $((i % 20)) -eq 0 ]; then
    cp "$work/one-page-scan.pdf" "$scattered_dir/$(printf '%03d' "$i")-scan.pdf"
  else
    v=${vendors[$((i % 5))]}
    printf 'INVOICE\n%s\nInvoice Number: INV-%05d\nDate: 03/%02d/2024\nTotal: $%d.20\n' \
      "$v" "$i" $((i % 28 + 1)) $((i % 90 + 11)) >"$scattered_dir/$(printf '%03d' "$i")-invoice.txt"
  fi
done
echo "scattered: $(ls "$scattered_dir" | wc -l) files ($(ls "$scattered_dir" | grep -c '\.pdf$') one-page scans)"

# median SECONDS...
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# seconds COMMAND...: the wall time of one run in seconds.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || true
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

run_batch() { rm -rf "$work/out-$2"; (cd "$work" && "$1" batch -q --in "$3" --out "$work/out-$2"); }
run_xargs() {
  (cd "$work" && find "$2" -type f -print0 | sort -z | xargs -0 -P"$jobs" -n1 "$1" parse -q --auto-heal)
}

bench() {
  local prog=$1 tag=$2 dir=$3 b=() x=()
  for _ in $(seq "$runs"); do
    b+=("$(seconds run_batch "$prog" "$tag" "$dir")")
    x+=("$(seconds run_xargs "$prog" "$dir")")
  done
  local mb mx
  mb=$(median "${b[@]}")
  mx=$(median "${x[@]}")
  echo "$tag: batch ${mb}s, xargs -P$jobs parse ${mx}s, ratio $(echo "scale=2; $mb / $mx" | bc)  (runs: batch ${b[*]}; xargs ${x[*]})"
}

status=0
for set in mixed scattered; do
  dir=$set_dir
  [ "$set" = scattered ] && dir=$scattered_dir
  bench "$program" "$set-first" "$dir"
  if [ -n "$other" ]; then
    bench "$other" "$set-second" "$dir"
    if diff -r "$work/out-$set-first" "$work/out-$set-second" >/dev/null; then
      echo "$set batch results: identical ($(ls "$work/out-$set-first" | wc -l) files)"
    else
      echo "$set batch results differ:"
      diff -rq "$work/out-$set-first" "$work/out-$set-second" | head -20 || true
      status=1
    fi
  fi
done
exit $status
