#!/bin/bash
# Times `vasquil batch` against the same parses run on every core with
# `xargs -P$(nproc) vasquil parse --auto-heal`, the plain way of using every core, over four
# folders: 200 mixed documents from the shared corpus (text PDFs, Word files, text invoices and
# scans), "scattered": four one-page scans 20 files apart among 76 text invoices (a slow
# document among quick ones, as inboxes are), "photos": pictures of pages (PNG and JPEG of
# several sizes, as a phone or a scanner app leaves them), each read by OCR, and "scans": scans
# of 4, 2, 1 and 1 pages scattered among text invoices. Prints the median
# and the fastest of RUNS runs of each and their ratio (the goal: batch within 1.2x of xargs on
# any ordering). With a second program the two programs' runs are paired (one of each in turn,
# so a busy moment of the machine costs both alike) and the batch results of both are compared
# file by file (they must not differ). SETS picks the folders (default "mixed scattered
# photos scans"); XARGS=0 leaves out the xargs runs.
#
#   bench/folder_bench.sh build/cmd/vasquil/vasquil [OTHER_VASQUIL]
#   RUNS=5 CORPUS=/work/shared/corpus bench/folder_bench.sh build/cmd/vasquil/vasquil
#   SETS=photos XARGS=0 RUNS=5 bench/folder_bench.sh old/vasquil build/cmd/vasquil/vasquil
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

# The scans: scattered scans of several pages (one of 4, one of 2, two of 1) among 16 text
# invoices, so that one document holds most of the OCR work: its pages must go to the workers
# the other documents leave free.
scans_dir=$work/scans
mkdir -p "$scans_dir"
python3 "$here/make_scan_pdf.py" "$corpus/pdf-text/pdfminer-dmca.pdf" "$work/four-page-scan.pdf" 4
python3 "$here/make_scan_pdf.py" "$corpus/pdf-text/pdfminer-naacl06-shinyama.pdf" "$work/two-page-scan.pdf" 2
for i in $(seq 0 19); do
  case $i in
    2) cp "$work/four-page-scan.pdf" "$scans_dir/$(printf '%03d' "$i")-scan.pdf" ;;
    7) cp "$work/two-page-scan.pdf" "$scans_dir/$(printf '%03d' "$i")-scan.pdf" ;;
    12 | 17) cp "$work/one-page-scan.pdf" "$scans_dir/$(printf '%03d' "$i")-scan.pdf" ;;
    *)
      v=${vendors[$((i % 5))]}
      printf 'INVOICE\n%s\nInvoice Number: INV-%05d\nDate: 03/%02d/2024\nTotal: $%d.20\n' \
        "$v" "$i" $((i % 28 + 1)) $((i % 90 + 11)) >"$scans_dir/$(printf '%03d' "$i")-invoice.txt"
      ;;
  esac
done
echo "scans: $(ls "$scans_dir" | wc -l) files ($(ls "$scans_dir" | grep -c '\.pdf$') scans of 4, 2, 1 and 1 pages)"

# The photos: the first pages of text PDFs drawn as pictures, at three resolutions, half of them
# PNG and half JPEG, so the readings take unequal times.
photos_dir=$work/photos
mkdir -p "$photos_dir"
if command -v pdftoppm >/dev/null; then
  k=0
  for f in "$corpus"/pdf-text/*.pdf; do
    [ $k -lt 18 ] || break
    dpi=$((100 + 50 * (k % 3)))
    kind=-png
    [ $((k % 2)) -eq 1 ] && kind=-jpeg
    timeout 60 pdftoppm -r "$dpi" $kind -f 1 -l 1 -singlefile "$f" "$photos_dir/$(printf '%02d' "$k")-photo" 2>/dev/null || true
    k=$((k + 1))
  done
fi
echo "photos: $(ls "$photos_dir" | wc -l) pictures ($(ls "$photos_dir" | grep -c '\.png$') PNG, $(ls "$photos_dir" | grep -c '\.jpg$') JPEG)"

# median SECONDS...
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# fastest SECONDS...
fastest() { printf '%s\n' "$@" | sort -g | head -1; }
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

# bench TAG DIR PROGRAM [OTHER]: RUNS rounds; each round runs batch (and xargs) of PROGRAM and,
# when given, of OTHER right after it.
bench() {
  local tag=$1 dir=$2 first=$3 second=${4:-} b1=() x1=() b2=() x2=()
  for _ in $(seq "$runs"); do
    b1+=("$(seconds run_batch "$first" "$tag-first" "$dir")")
    [ "$with_xargs" = 1 ] && x1+=("$(seconds run_xargs "$first" "$dir")")
    if [ -n "$second" ]; then
      b2+=("$(seconds run_batch "$second" "$tag-second" "$dir")")
      [ "$with_xargs" = 1 ] && x2+=("$(seconds run_xargs "$second" "$dir")")
    fi
  done
  report "$tag-first" "${b1[*]}" "${x1[*]:-}"
  [ -n "$second" ] && report "$tag-second" "${b2[*]}" "${x2[*]:-}"
  return 0
}

# report TAG "BATCH TIMES" "XARGS TIMES"
report() {
  local tag=$1 b x line
  read -r -a b <<<"$2"
  read -r -a x <<<"${3:-}"
  line="$tag: batch median $(median "${b[@]}")s, fastest $(fastest "${b[@]}")s"
  if [ ${#x[@]} -gt 0 ]; then
    local mb mx
    mb=$(median "${b[@]}")
    mx=$(median "${x[@]}")
    line+="; xargs -P$jobs parse median ${mx}s, fastest $(fastest "${x[@]}")s, ratio $(echo "scale=2; $mb / $mx" | bc)"
  fi
  echo "$line  (runs: batch ${b[*]}${3:+; xargs ${x[*]}})"
}

with_xargs=${XARGS:-1}
status=0
for set in ${SETS:-mixed scattered photos scans}; do
  case $set in
    mixed) dir=$set_dir ;;
    scattered) dir=$scattered_dir ;;
    photos) dir=$photos_dir ;;
    scans) dir=$scans_dir ;;
    *) echo "unknown set $set" >&2; exit 2 ;;
  esac
  bench "$set" "$dir" "$program" "$other"
  if [ -n "$other" ]; then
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
