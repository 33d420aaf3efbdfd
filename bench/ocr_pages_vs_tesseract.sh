#!/bin/bash
# OCR of scanned PDFs: `vasquil text` against Tesseract run by hand (pdftoppm renders a page at
# 300 dpi, Tesseract reads it once), one page at a time and PAR at a time (the processors, by
# default), on a 4-page and a 20-page scan built by bench/make_scan_pdf.py; then a single photo
# against one Tesseract run. Prints the wall and CPU seconds (user + system, children included) of
# each, the median of ROUNDS runs (3 by default), the ratios of vasquil's wall time to the hand
# runs', and how many of the words the hand pipeline read are in vasquil's text too: a figure far
# below 100 % means the two did not read the same pages (a scan drawn wrong), and the timings
# compare nothing.
#
#   bench/ocr_pages_vs_tesseract.sh
#   VASQUIL=/path/to/other/vasquil ROUNDS=5 bench/ocr_pages_vs_tesseract.sh
#
# vasquil reads each page's stored picture twice (two segmentation modes), so its CPU time is
# about twice that of one hand run per page. The hand runs give Tesseract one thread
# (OMP_THREAD_LIMIT=1): with its default threads four runs at once spin on a busy machine for
# many minutes.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
vasquil=${VASQUIL:-$root/build/cmd/vasquil/vasquil}
rounds=${ROUNDS:-3}
par=${PAR:-$(nproc)}
source_pdf=${SOURCE_PDF:-$root/testdata/corpus/pdf-text/pdfminer-dmca.pdf}
for p in pdftoppm tesseract /usr/bin/time; do command -v "$p" >/dev/null || { echo "$p is not installed" >&2; exit 1; }; done
[ -x "$vasquil" ] || { echo "no vasquil program at $vasquil (set VASQUIL)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TMPDIR=$work
export OMP_THREAD_LIMIT=1

# One page by hand: render it, read it.
by_hand_page() {
  local pdf=$1 page=$2 out=$3
  pdftoppm -r 300 -png -f "$page" -l "$page" -singlefile "$pdf" "$out/p$page"
  tesseract "$out/p$page.png" "$out/p$page" -l eng >/dev/null 2>&1
}
export -f by_hand_page

# measure COMMAND...: "wall cpu" of the median round (by wall time).
measure() {
  local runs=()
  for ((r = 0; r < rounds; r++)); do
    rm -rf "$work/out" && mkdir -p "$work/out"
    runs+=("$(/usr/bin/time -f "%e %U %S" "$@" 2>&1 >/dev/null | tail -1 | awk '{ printf "%.2f %.2f", $1, $2 + $3 }')")
  done
  printf '%s\n' "${runs[@]}" | sort -n | sed -n "$(((rounds + 1) / 2))p"
}

printf '%-6s %-22s %8s %8s\n' pages run wall cpu
for pages in 4 20; do
  pdf=$work/scan-$pages.pdf
  python3 "$here/make_scan_pdf.py" "$source_pdf" "$pdf" "$pages"
  seq_pages=$(seq 1 "$pages" | tr '\n' ' ')
  ours=$(measure "$vasquil" text -q "$pdf")
  one=$(measure bash -c "for p in $seq_pages; do by_hand_page '$pdf' \$p '$work/out'; done")
  four=$(measure bash -c "printf '%s\n' $seq_pages | xargs -P$par -I{} bash -c 'by_hand_page \"$pdf\" {} \"$work/out\"'")
  printf '%-6s %-22s %8s %8s\n' "$pages" "vasquil text" $ours "$pages" "by hand, one at a time" $one \
    "$pages" "by hand, $par at a time" $four
  awk -v a="${ours%% *}" -v b="${one%% *}" -v c="${four%% *}" -v p="$pages" -v n="$par" \
    'BEGIN { printf "%-6s wall ratio: %.2f x one at a time, %.2f x %d at a time\n", p, a / b, a / c, n }'
  # The same words? The hand pipeline's text against ours, as sets of lower-case words.
  rm -rf "$work/out" && mkdir -p "$work/out"
  for p in $seq_pages; do by_hand_page "$pdf" "$p" "$work/out"; cat "$work/out/p$p.txt"; done >"$work/hand.txt"
  "$vasquil" text -q "$pdf" >"$work/ours.txt" 2>/dev/null || true
  words() { tr -cs '[:alnum:]' '\n' <"$1" | tr '[:upper:]' '[:lower:]' | awk 'length > 2' | sort -u; }
  hand_words=$(words "$work/hand.txt" | wc -l)
  shared=$(comm -12 <(words "$work/hand.txt") <(words "$work/ours.txt") | wc -l)
  awk -v s="$shared" -v h="$hand_words" -v p="$pages" \
    'BEGIN { printf "%-6s words: %d of the %d the hand pipeline read are in ours (%.1f %%)\n", p, s, h, h ? 100 * s / h : 0 }'
done

# A single photo: one page drawn at 300 dpi into a PNG, read by `vasquil text` (its two readings
# side by side when OCR slots are free) against one Tesseract run by hand. The vision server is
# pointed at a closed port, so the picture goes straight to OCR.
photo=$work/photo.png
pdftoppm -r 300 -png -f 1 -l 1 -singlefile "$source_pdf" "${photo%.png}"
ours=$(measure env LM_STUDIO_BASE_URL=http://127.0.0.1:1/v1 "$vasquil" text -q "$photo")
once=$(measure tesseract "$photo" "$work/out/photo" -l eng)
printf '%-6s %-22s %8s %8s\n' photo "vasquil text" $ours photo "tesseract once" $once
awk -v a="${ours%% *}" -v b="${once%% *}" \
  'BEGIN { printf "photo  wall ratio: %.2f x one Tesseract run\n", a / b }'
